# Sourced by the scripts and tests that register the log service in a
# services file: what they share of the service's contract.
#   trq_registered_port PORT   the number to register in the services file
#                              so that the library connects to PORT (and
#                              trqlogd listens there): the library exchanges
#                              the number's two bytes, so 5000 is reached at
#                              34835. The exchange is its own inverse.
trq_registered_port() { echo $(( (($1 & 0xFF) << 8) | ($1 >> 8) )); }
