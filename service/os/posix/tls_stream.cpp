// The TLS stream of os/tls_stream.h with GnuTLS: TLS 1.2 or later, the
// server's certificate checked against the configured authorities and the
// URL's host name during the handshake. The bytes go through the seam's
// socket calls (os/net.h), so this file has no platform code of its own.
#include <errno.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <memory>
#include <mutex>

#include "diag.h"
#include "forward/session.h"
#include "os/net.h"
#include "os/tls_stream.h"

namespace trqlogd {
namespace forward {
namespace {

// TLS 1.3 and 1.2 only, with GnuTLS's default choice of ciphers in them.
constexpr char kPriorities[] = "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2";
// Of the verification's text, this much is kept.
constexpr size_t kCertificateTextMost = 400;

void InitGnutlsOnce() {
  static std::once_flag once;
  std::call_once(once, [] { gnutls_global_init(); });
}

bool IsAddress(const std::string& host) {
  return host.find_first_not_of("0123456789.") == std::string::npos || host.find(':') != std::string::npos;
}

class TlsStream : public Stream {
 public:
  explicit TlsStream(os::Socket s) : socket_(s) {}
  ~TlsStream() override {
    if (session_ != nullptr) gnutls_deinit(session_);
    if (credentials_ != nullptr) gnutls_certificate_free_credentials(credentials_);
    os::CloseSocket(socket_);
  }

  bool Start(const CollectorUrl& url, const TlsFiles& tls, std::string* why) {
    InitGnutlsOnce();
    if (!LoadCredentials(tls, why)) return false;
    int rc = gnutls_init(&session_, GNUTLS_CLIENT);
    if (rc < 0) return Fail("TLS session", rc, why);
    if ((rc = gnutls_priority_set_direct(session_, kPriorities, nullptr)) < 0) return Fail("TLS versions", rc, why);
    gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, credentials_);
    if (!IsAddress(url.host)) gnutls_server_name_set(session_, GNUTLS_NAME_DNS, url.host.data(), url.host.size());
    // The chain and the host name are verified inside the handshake: a
    // server that fails either makes the handshake fail.
    gnutls_session_set_verify_cert(session_, url.host.c_str(), 0);
    gnutls_transport_set_ptr(session_, this);
    gnutls_transport_set_push_function(session_, &TlsStream::Push);
    gnutls_transport_set_pull_function(session_, &TlsStream::Pull);
    gnutls_transport_set_pull_timeout_function(session_, &TlsStream::PullTimeout);
    gnutls_handshake_set_timeout(session_, kIoTimeoutMs);
    read_timeout_ms_ = kIoTimeoutMs;
    do {
      rc = gnutls_handshake(session_);
    } while (rc < 0 && rc != GNUTLS_E_AGAIN && gnutls_error_is_fatal(rc) == 0);
    if (rc == GNUTLS_E_AGAIN) {
      *why = io_error_.empty() ? "TLS handshake: the collector did not answer in time" : io_error_;
      return false;
    }
    if (rc < 0) {
      if (rc == GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR) {
        gnutls_datum_t text = {nullptr, 0};
        unsigned status = gnutls_session_get_verify_cert_status(session_);
        gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text, 0);
        // The text names what the certificate holds: shown escaped, as text from outside.
        *why = "the collector's certificate is not trusted: " +
               Printable(text.data != nullptr ? reinterpret_cast<char*>(text.data) : "?", kCertificateTextMost);
        gnutls_free(text.data);
        return false;
      }
      return Fail("TLS handshake", rc, why);
    }
    return true;
  }

  bool Write(const char* data, size_t length, std::string* why) override {
    size_t done = 0;
    while (done < length) {
      ssize_t n = gnutls_record_send(session_, data + done, length - done);
      if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) {
        if (!io_error_.empty()) break;
        continue;
      }
      if (n < 0) return Fail("TLS send", static_cast<int>(n), why);
      done += static_cast<size_t>(n);
    }
    if (done < length) {
      *why = io_error_;
      return false;
    }
    // Push sends each record whole before gnutls_record_send returns: the
    // records of these bytes are all on the socket.
    wire_.Wrote(length);
    return true;
  }

  bool Delivered(uint64_t* bytes, std::string* why) override { return wire_.DeliveredOn(socket_, bytes, why); }

  long Read(char* buffer, size_t capacity, int timeout_ms, std::string* why) override {
    read_timeout_ms_ = timeout_ms;
    io_error_.clear();
    ssize_t n = gnutls_record_recv(session_, buffer, capacity);
    if (n >= 0) return static_cast<long>(n);
    if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) {
      if (io_error_.empty()) return os::kTimedOut;
      *why = io_error_;
      return os::kFailed;
    }
    if (n == GNUTLS_E_PREMATURE_TERMINATION) return 0;
    Fail("TLS receive", static_cast<int>(n), why);
    return os::kFailed;
  }

 private:
  // The authorities to trust (the system's when no file is given) and our
  // client certificate, if any.
  bool LoadCredentials(const TlsFiles& tls, std::string* why) {
    int rc = gnutls_certificate_allocate_credentials(&credentials_);
    if (rc < 0) return Fail("TLS credentials", rc, why);
    rc = tls.ca_file.empty()
             ? gnutls_certificate_set_x509_system_trust(credentials_)
             : gnutls_certificate_set_x509_trust_file(credentials_, tls.ca_file.c_str(), GNUTLS_X509_FMT_PEM);
    if (rc <= 0) {
      *why = tls.ca_file.empty() ? "no trusted certificate authority in the system's store"
                                 : "no certificate authority read from " + tls.ca_file;
      if (rc < 0) *why += std::string(": ") + gnutls_strerror(rc);
      return false;
    }
    if (!tls.cert_file.empty()) {
      rc = gnutls_certificate_set_x509_key_file(credentials_, tls.cert_file.c_str(), tls.key_file.c_str(),
                                                GNUTLS_X509_FMT_PEM);
      if (rc < 0) return Fail("client certificate " + tls.cert_file, rc, why);
    }
    return true;
  }

  static bool Fail(const std::string& what, int rc, std::string* why) {
    *why = what + ": " + gnutls_strerror(rc);
    return false;
  }

  static ssize_t Push(gnutls_transport_ptr_t p, const void* data, size_t length) {
    TlsStream* self = static_cast<TlsStream*>(p);
    if (!os::SendAll(self->socket_, static_cast<const char*>(data), length, kIoTimeoutMs, &self->io_error_)) {
      gnutls_transport_set_errno(self->session_, EIO);
      return -1;
    }
    self->wire_.Put(length);
    return static_cast<ssize_t>(length);
  }

  static ssize_t Pull(gnutls_transport_ptr_t p, void* buffer, size_t capacity) {
    TlsStream* self = static_cast<TlsStream*>(p);
    long n = os::Receive(self->socket_, static_cast<char*>(buffer), capacity, self->read_timeout_ms_, &self->io_error_);
    if (n == os::kTimedOut) {
      gnutls_transport_set_errno(self->session_, EAGAIN);
      return -1;
    }
    if (n < 0) {
      gnutls_transport_set_errno(self->session_, EIO);
      return -1;
    }
    return n;
  }

  // GnuTLS waits here during the handshake; the seam's Receive does the waiting.
  static int PullTimeout(gnutls_transport_ptr_t, unsigned int) { return 1; }

  os::Socket socket_;
  gnutls_certificate_credentials_t credentials_ = nullptr;
  gnutls_session_t session_ = nullptr;
  int read_timeout_ms_ = 0;
  std::string io_error_;
  WireCount wire_;
};

}  // namespace

std::unique_ptr<Stream> OpenTlsStream(os::Socket socket, const CollectorUrl& url, const TlsFiles& tls,
                                      std::string* why) {
  std::unique_ptr<TlsStream> stream(new TlsStream(socket));
  if (!stream->Start(url, tls, why)) return nullptr;
  return std::unique_ptr<Stream>(stream.release());
}

}  // namespace forward
}  // namespace trqlogd
