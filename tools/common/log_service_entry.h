/* The services entry through which the library's log writers reach trqlogd
 * (KTESvorlog/tcp), looked up as the library looks it up, and what to tell a
 * user when logging cannot start. Callable from C: the sample applications
 * are C programs. */
#ifndef TRQ_TOOLS_LOG_SERVICE_ENTRY_H_
#define TRQ_TOOLS_LOG_SERVICE_ENTRY_H_

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Writes into `text` (`capacity` bytes, always terminated, cut to fit) why
 * a writer could not reach the log service: where the services entry is
 * missing, the services file or files looked in and the line to add;
 * otherwise that nothing accepted the connection at the entry's port. Does
 * nothing for a null `text` or a capacity of 0. */
void trq_tools_explain_log_service_failure(char* text, size_t capacity);

#ifdef __cplusplus
}
#endif

#endif /* TRQ_TOOLS_LOG_SERVICE_ENTRY_H_ */
