/* What to tell a user when a log writer cannot reach trqlogd: whether the
 * services entry (KTESvorlog/tcp, log_service_contract.h) is missing, looked
 * up as the library looks it up, or nothing listens at its port. Callable
 * from C: the sample applications are C programs. */
#ifndef TRQ_TOOLS_NO_SERVICE_EXPLANATION_H_
#define TRQ_TOOLS_NO_SERVICE_EXPLANATION_H_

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

#endif /* TRQ_TOOLS_NO_SERVICE_EXPLANATION_H_ */
