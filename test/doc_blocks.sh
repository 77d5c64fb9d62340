# Sourced by the tests that read blocks out of the documentation: the one
# way such a block is found.
#
#   doc_block FILE MARKER END   the lines of the indented block after the
#                               comment "<!-- MARKER", up to the first line
#                               that begins with END (a regular expression),
#                               with their four spaces of indentation
#                               removed; blank lines are left out
doc_block() {
  sed -n "/<!-- $2/,/^$3/p" "$1" | sed -n 's/^    //p'
}
