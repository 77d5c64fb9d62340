// One stored log record as an RFC 5424 syslog message. The record's fields
// are named by the same parser that trqlog uses (common/record_fields.h), so
// that the layout of the writers' lines is read in one place only.
#ifndef TRQLOGD_FORWARD_SYSLOG_MESSAGE_H_
#define TRQLOGD_FORWARD_SYSLOG_MESSAGE_H_

#include <string>
#include <string_view>

namespace trqlogd {
namespace forward {

// The SD-ID of the structured data element: a name of ours under the
// private enterprise number that RFC 5612 sets aside for documentation and
// examples; a site with a number of its own may rebuild with it.
constexpr char kStructuredDataId[] = "trq@32473";

// Syslog facilities by number (RFC 5424 6.2.1): 0 kern ... 16 local0 ... 23 local7.
constexpr int kDefaultFacility = 16;  // local0

// The facility number of a name ("local0", "user", "daemon", ...) or of a
// number 0 to 23; -1 when it is neither.
int FacilityByName(const std::string& name);

// What a message says beside the record itself.
struct MessageSource {
  std::string hostname;  // the machine's name
  std::string log;       // the log's name, UTF-8
  int facility = kDefaultFacility;
};

// The severity of a kind word: ERROR 3 (err), EVENT 5 (notice), BDATA and
// DEBUG 7 (debug), HISTORY 6 (info); any other word (a record that no writer
// of ours made) 5 (notice), so that it is neither hidden nor taken for an error.
int SeverityOfKind(std::string_view kind);

// The RFC 5424 message of `record` (the stored bytes in the ANSI code page,
// without the line end; continuation lines joined to it by a line feed).
std::string FormatSyslogMessage(const MessageSource& source, const std::string& record);
// The same into `out` (its buffer reused).
void FormatSyslogMessageInto(const MessageSource& source, const std::string& record, std::string* out);

// Makes the messages of one record after another without allocating for
// each: the fields are views into the record and the message goes into the
// caller's buffer; only a record that is not ASCII costs a conversion (into
// a buffer kept from one record to the next).
class SyslogMessageBuilder {
 public:
  // Appends the message of `record` (as FormatSyslogMessage) to `out`.
  void Append(const MessageSource& source, std::string_view record, std::string* out);

 private:
  std::string utf8_;
};

// "2018/04/05 10:24:44.123 +09:00" as "2018-04-05T10:24:44.123+09:00"; the
// seconds form likewise without the fraction. False when `stamp` is no time
// stamp of either form.
bool SyslogTimestamp(const std::string& stamp, std::string* out);

// The value escaped as an SD-PARAM value: '"', '\' and ']' preceded by '\'.
std::string EscapeParamValue(const std::string& value);

// ANSI bytes of the system's code page as UTF-8; a byte sequence that is no
// character of the code page becomes U+FFFD.
std::string AnsiToUtf8(const std::string& ansi);
// The same into `out`.
void AnsiToUtf8Into(std::string_view ansi, std::string* out);

}  // namespace forward
}  // namespace trqlogd

#endif  // TRQLOGD_FORWARD_SYSLOG_MESSAGE_H_
