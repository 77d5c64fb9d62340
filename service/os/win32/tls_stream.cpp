// TLS over a connected socket with SChannel, the Windows build's TLS: TLS
// 1.2 or 1.3 only. This file is the stream itself: the credentials, the
// handshake, the records of what is written and read, and the orderly end.
// SChannel is told to leave the server's certificate to us (manual
// validation); it is verified after the handshake, before any byte of ours
// is sent (tls_certificate_check.cpp), and the files of the settings are
// read by tls_certificate_file.cpp. The bytes go through the seam's socket
// calls (os/net.h); this file holds only the security calls.
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "os/clock.h"
#include "os/net.h"
#include "os/tls_stream.h"
#include "os/win32/tls_internal.h"

namespace trqlogd {
namespace forward {
namespace schannel {
namespace {

class SchannelStream : public Stream {
 public:
  explicit SchannelStream(os::Socket s) : socket_(s) {
    SecInvalidateHandle(&credentials_);
    SecInvalidateHandle(&context_);
  }
  ~SchannelStream() override {
    if (established_) SendCloseNotify();
    if (SecIsValidHandle(&context_)) DeleteSecurityContext(&context_);
    if (SecIsValidHandle(&credentials_)) FreeCredentialsHandle(&credentials_);
    if (authorities_ != nullptr) CertCloseStore(authorities_, 0);
    if (client_ != nullptr) CertFreeCertificateContext(client_);
    os::CloseSocket(socket_);
  }

  bool Start(const CollectorUrl& url, const TlsFiles& tls, std::string* why) {
    if (!tls.cert_file.empty() && (client_ = LoadClientCertificate(tls, why)) == nullptr) return false;
    if (!tls.ca_file.empty() && (authorities_ = LoadPemCertificates(tls.ca_file, why)) == nullptr) return false;
    if (!AcquireCredentials(why)) return false;
    std::string address;
    // The server name goes out as SNI; an address is no name to send.
    if (!AddressBytes(url.host, &address)) target_ = Wide(url.host);
    if (!Handshake(url.host, why) || !CheckVersion(url.host, why)) return false;
    const SECURITY_STATUS status = QueryContextAttributesW(&context_, SECPKG_ATTR_STREAM_SIZES, &sizes_);
    if (status != SEC_E_OK) {
      *why = "TLS record sizes: " + StatusText(status);
      return false;
    }
    if (!Verify(url.host, tls.ca_file, why)) return false;
    established_ = true;
    return true;
  }

  // Credentials for TLS 1.2 and 1.3 only. Windows negotiates TLS 1.3 only
  // with SCH_CREDENTIALS (Windows 10 1809 and later), and refuses the 1.3
  // bit in the older SCHANNEL_CRED; where SCH_CREDENTIALS is not known,
  // SCHANNEL_CRED with TLS 1.2 alone. Either way SChannel leaves the
  // server's certificate to us (Verify) and offers no client certificate
  // that it would pick on its own.
  bool AcquireCredentials(std::string* why) {
    const DWORD flags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
    const DWORD count = client_ != nullptr ? 1 : 0;
    PCCERT_CONTEXT* certificates = client_ != nullptr ? &client_ : nullptr;
    TLS_PARAMETERS parameters = {};
    parameters.grbitDisabledProtocols = ~static_cast<DWORD>(SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT);
    SCH_CREDENTIALS current = {};
    current.dwVersion = SCH_CREDENTIALS_VERSION;
    current.cCreds = count;
    current.paCred = certificates;
    current.dwFlags = flags;
    current.cTlsParameters = 1;
    current.pTlsParameters = &parameters;
    TimeStamp expiry;
    SECURITY_STATUS status =
        AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND, nullptr, &current,
                                  nullptr, nullptr, &credentials_, &expiry);
    if (status != SEC_E_OK) {
      SCHANNEL_CRED older = {};
      older.dwVersion = SCHANNEL_CRED_VERSION;
      older.cCreds = count;
      older.paCred = certificates;
      older.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
      older.dwFlags = flags;
      status = AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND, nullptr,
                                         &older, nullptr, nullptr, &credentials_, &expiry);
    }
    if (status != SEC_E_OK) {
      SecInvalidateHandle(&credentials_);
      *why = "TLS credentials: " + StatusText(status);
      return false;
    }
    return true;
  }

  bool Write(const char* data, size_t length, std::string* why) override {
    const size_t written = length;
    std::vector<char> record;
    while (length > 0) {
      const size_t n = length < sizes_.cbMaximumMessage ? length : sizes_.cbMaximumMessage;
      record.resize(sizes_.cbHeader + n + sizes_.cbTrailer);
      memcpy(record.data() + sizes_.cbHeader, data, n);
      SecBuffer buffers[4] = {
          {sizes_.cbHeader, SECBUFFER_STREAM_HEADER, record.data()},
          {static_cast<unsigned long>(n), SECBUFFER_DATA, record.data() + sizes_.cbHeader},
          {sizes_.cbTrailer, SECBUFFER_STREAM_TRAILER, record.data() + sizes_.cbHeader + n},
          {0, SECBUFFER_EMPTY, nullptr},
      };
      SecBufferDesc message = {SECBUFFER_VERSION, 4, buffers};
      SECURITY_STATUS status = EncryptMessage(&context_, 0, &message, 0);
      if (status != SEC_E_OK) {
        *why = "TLS send: " + StatusText(status);
        return false;
      }
      // The trailer may come out shorter than its room: send what was made.
      const size_t made = buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer;
      if (!Put(record.data(), made, kIoTimeoutMs, why)) return false;
      data += n;
      length -= n;
    }
    wire_.Wrote(written);
    return true;
  }

  bool Delivered(uint64_t* bytes, std::string* why) override { return wire_.DeliveredOn(socket_, bytes, why); }

  long Read(char* buffer, size_t capacity, int timeout_ms, std::string* why) override {
    const int64_t give_up = os::MonotonicMs() + (timeout_ms > 0 ? timeout_ms : 0);
    while (plain_.empty() && !peer_closed_) {
      if (!incoming_.empty()) {
        const int decrypted = Decrypt(why);
        if (decrypted < 0) return os::kFailed;
        if (decrypted > 0) continue;
      }
      // A record is incomplete (or none came yet): wait for more bytes.
      const int64_t left = give_up - os::MonotonicMs();
      const long got = ReceiveMore(left > 0 ? static_cast<int>(left) : 0, why);
      if (got == 0) peer_closed_ = true;
      if (got < 0) return got;
    }
    const size_t n = plain_.size() < capacity ? plain_.size() : capacity;
    memcpy(buffer, plain_.data(), n);
    plain_.erase(0, n);
    return static_cast<long>(n);
  }

 private:
  static constexpr size_t kIncomingMost = 256 * 1024;
  static constexpr unsigned long kRequest = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                                            ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM | ISC_REQ_MANUAL_CRED_VALIDATION;

  // Appends what the socket has to `incoming_`: the count, 0 when the peer
  // closed, os::kTimedOut or os::kFailed (with `why`). Beyond
  // kIncomingMost bytes that make no whole record or handshake message it
  // fails: a TLS record is at most 16 KiB and some overhead, and a peer
  // must not make us buffer what it announces.
  long ReceiveMore(int timeout_ms, std::string* why) {
    char chunk[16384];
    if (incoming_.size() >= kIncomingMost) {
      *why = "TLS receive: the collector sent " + std::to_string(incoming_.size()) +
             " bytes that make no whole TLS record or handshake message";
      return os::kFailed;
    }
    long n = os::Receive(socket_, chunk, sizeof chunk, timeout_ms, why);
    if (n > 0) incoming_.append(chunk, static_cast<size_t>(n));
    return n;
  }

  // Every byte for the socket goes through here, counted for Delivered.
  bool Put(const char* data, size_t length, int timeout_ms, std::string* why) {
    if (!os::SendAll(socket_, data, length, timeout_ms, why)) return false;
    wire_.Put(length);
    return true;
  }

  // Gives a token that SChannel allocated (ISC_REQ_ALLOCATE_MEMORY) back.
  static void FreeToken(SecBuffer* token) {
    if (token->pvBuffer != nullptr) FreeContextBuffer(token->pvBuffer);
    token->pvBuffer = nullptr;
    token->cbBuffer = 0;
  }

  // Sends the handshake's output tokens and frees them.
  bool SendTokens(SecBuffer* out, std::string* why) {
    bool sent = true;
    if (out->pvBuffer != nullptr && out->cbBuffer > 0)
      sent = Put(static_cast<const char*>(out->pvBuffer), out->cbBuffer, kIoTimeoutMs, why);
    FreeToken(out);
    return sent;
  }

  // Keeps in `incoming_` only the bytes SChannel left over (an EXTRA buffer).
  void KeepExtra(const SecBuffer& maybe_extra) {
    if (maybe_extra.BufferType == SECBUFFER_EXTRA && maybe_extra.cbBuffer <= incoming_.size())
      incoming_.erase(0, incoming_.size() - maybe_extra.cbBuffer);
    else
      incoming_.clear();
  }

  // More of the handshake's bytes from the collector; false with `why`
  // when none come in time or the connection ended.
  bool ReceiveHandshakeBytes(const std::string& host, std::string* why) {
    const long got = ReceiveMore(kIoTimeoutMs, why);
    if (got == 0 || got == os::kTimedOut) {
      *why = "TLS handshake with " + host +
             (got == 0 ? ": the collector closed the connection" : ": the collector did not answer in time");
      return false;
    }
    return got > 0;
  }

  // The handshake from the start (the context is not yet made), or its
  // continuation with the bytes in `incoming_` (a renegotiation, TLS 1.3's
  // messages after the handshake).
  bool Handshake(const std::string& host, std::string* why) {
    const bool fresh = !SecIsValidHandle(&context_);
    // A continuation starts with what `incoming_` holds, even nothing:
    // SChannel says whether it needs more (SEC_E_INCOMPLETE_MESSAGE).
    bool need_bytes = false;
    wchar_t* target = target_.empty() ? nullptr : const_cast<wchar_t*>(target_.c_str());
    for (bool first = fresh;; first = false) {
      if (need_bytes && !ReceiveHandshakeBytes(host, why)) return false;
      SecBuffer in[2] = {{static_cast<unsigned long>(incoming_.size()), SECBUFFER_TOKEN, &incoming_[0]},
                         {0, SECBUFFER_EMPTY, nullptr}};
      SecBufferDesc input = {SECBUFFER_VERSION, 2, in};
      SecBuffer out[1] = {{0, SECBUFFER_TOKEN, nullptr}};
      SecBufferDesc output = {SECBUFFER_VERSION, 1, out};
      unsigned long attributes = 0;
      SECURITY_STATUS status = InitializeSecurityContextW(&credentials_, first ? nullptr : &context_, target, request_,
                                                          0, 0, first ? nullptr : &input, 0,
                                                          first ? &context_ : nullptr, &output, &attributes, nullptr);
      if (status == SEC_E_INCOMPLETE_MESSAGE || status == SEC_I_INCOMPLETE_CREDENTIALS) FreeToken(&out[0]);
      if (status == SEC_E_INCOMPLETE_MESSAGE) {
        need_bytes = true;
        continue;
      }
      if (status == SEC_I_INCOMPLETE_CREDENTIALS && (request_ & ISC_REQ_USE_SUPPLIED_CREDS) == 0) {
        // The server asks for a client certificate and we have none: the
        // same bytes again, going on without one (the server decides
        // whether that will do). Once only.
        request_ |= ISC_REQ_USE_SUPPLIED_CREDS;
        need_bytes = false;
        continue;
      }
      if (FAILED(status)) {
        if (first) SecInvalidateHandle(&context_);
        FreeToken(&out[0]);
        *why = "TLS handshake with " + host + ": " + StatusText(status);
        return false;
      }
      if (!SendTokens(&out[0], why)) return false;
      if (!first) KeepExtra(in[1]);
      if (status == SEC_E_OK) return true;
      if (status != SEC_I_CONTINUE_NEEDED) {
        *why = "TLS handshake with " + host + ": " + StatusText(status);
        return false;
      }
      need_bytes = incoming_.empty();
    }
  }

  // Decrypts the first record of `incoming_`: 1 done (its bytes, if any, in
  // `plain_`), 0 the record is incomplete, -1 failed (with `why`).
  int Decrypt(std::string* why) {
    SecBuffer buffers[4] = {{static_cast<unsigned long>(incoming_.size()), SECBUFFER_DATA, &incoming_[0]},
                            {0, SECBUFFER_EMPTY, nullptr},
                            {0, SECBUFFER_EMPTY, nullptr},
                            {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc message = {SECBUFFER_VERSION, 4, buffers};
    SECURITY_STATUS status = DecryptMessage(&context_, &message, 0, nullptr);
    if (status == SEC_E_INCOMPLETE_MESSAGE) return 0;
    if (status != SEC_E_OK && status != SEC_I_CONTEXT_EXPIRED && status != SEC_I_RENEGOTIATE) {
      *why = "TLS receive: " + StatusText(status);
      return -1;
    }
    const SecBuffer* extra = nullptr;
    for (const SecBuffer& b : buffers) {
      if (b.BufferType == SECBUFFER_DATA && b.cbBuffer > 0) plain_.append(static_cast<char*>(b.pvBuffer), b.cbBuffer);
      if (b.BufferType == SECBUFFER_EXTRA) extra = &b;
    }
    if (extra != nullptr)
      KeepExtra(*extra);
    else
      incoming_.clear();
    if (status == SEC_I_CONTEXT_EXPIRED) {
      // The collector's close_notify: it sends nothing more.
      peer_closed_ = true;
      established_ = false;
    }
    if (status == SEC_I_RENEGOTIATE && !Handshake("the collector", why)) return -1;
    return 1;
  }

  // The version the handshake settled on must be TLS 1.2 or 1.3. Not every
  // SChannel honours the versions that the credentials disable (Wine 8
  // takes SCH_CREDENTIALS and ignores its TLS_PARAMETERS), so it is checked
  // here, before any byte of ours is sent.
  bool CheckVersion(const std::string& host, std::string* why) {
    SecPkgContext_ConnectionInfo info = {};
    const SECURITY_STATUS status = QueryContextAttributesW(&context_, SECPKG_ATTR_CONNECTION_INFO, &info);
    if (status != SEC_E_OK) {
      *why = "TLS version of " + host + ": " + StatusText(status);
      return false;
    }
    if ((info.dwProtocol & (SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT)) == 0) {
      const char* name = (info.dwProtocol & SP_PROT_TLS1_1_CLIENT) != 0   ? "TLS 1.1"
                         : (info.dwProtocol & SP_PROT_TLS1_0_CLIENT) != 0 ? "TLS 1.0"
                                                                          : "an older protocol";
      char hex[16];
      snprintf(hex, sizeof hex, "0x%lX", static_cast<unsigned long>(info.dwProtocol));
      *why = "TLS handshake with " + host + ": the collector settled on " + name + " (" + hex +
             "); TLS 1.2 or later is required";
      return false;
    }
    return true;
  }

  // The server's certificate, verified: the chain, then the host name.
  bool Verify(const std::string& host, const std::string& ca_file, std::string* why) {
    PCCERT_CONTEXT server = nullptr;
    SECURITY_STATUS status = QueryContextAttributesW(&context_, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &server);
    if (status != SEC_E_OK || server == nullptr) {
      *why = "the collector " + host + " showed no certificate: " + StatusText(status);
      return false;
    }
    CertificateHold hold(server, CertFreeCertificateContext);
    return CheckCollectorCertificate(server, authorities_, host, ca_file, why);
  }

  // An orderly end: our close_notify, sent if the socket takes it at once.
  void SendCloseNotify() {
    DWORD type = SCHANNEL_SHUTDOWN;
    SecBuffer control[1] = {{sizeof type, SECBUFFER_TOKEN, &type}};
    SecBufferDesc control_desc = {SECBUFFER_VERSION, 1, control};
    if (ApplyControlToken(&context_, &control_desc) != SEC_E_OK) return;
    SecBuffer out[1] = {{0, SECBUFFER_TOKEN, nullptr}};
    SecBufferDesc output = {SECBUFFER_VERSION, 1, out};
    unsigned long attributes = 0;
    wchar_t* target = target_.empty() ? nullptr : const_cast<wchar_t*>(target_.c_str());
    SECURITY_STATUS status = InitializeSecurityContextW(&credentials_, &context_, target, kRequest, 0, 0, nullptr, 0,
                                                        nullptr, &output, &attributes, nullptr);
    std::string ignored;
    if (status == SEC_E_OK || status == SEC_I_CONTEXT_EXPIRED) {
      if (out[0].pvBuffer != nullptr && out[0].cbBuffer > 0)
        Put(static_cast<const char*>(out[0].pvBuffer), out[0].cbBuffer, 0, &ignored);
    }
    FreeToken(&out[0]);
  }

  os::Socket socket_;
  CredHandle credentials_;
  CtxtHandle context_;
  HCERTSTORE authorities_ = nullptr;
  PCCERT_CONTEXT client_ = nullptr;
  std::wstring target_;
  SecPkgContext_StreamSizes sizes_ = {};
  WireCount wire_;
  std::string incoming_;              // received, not yet decrypted
  std::string plain_;                 // decrypted, not yet read
  unsigned long request_ = kRequest;  // what InitializeSecurityContext is asked for
  bool established_ = false;
  bool peer_closed_ = false;
};

}  // namespace
}  // namespace schannel

std::unique_ptr<Stream> OpenTlsStream(os::Socket socket, const CollectorUrl& url, const TlsFiles& tls,
                                      std::string* why) {
  std::unique_ptr<schannel::SchannelStream> stream(new schannel::SchannelStream(socket));
  if (!stream->Start(url, tls, why)) return nullptr;
  return std::unique_ptr<Stream>(stream.release());
}

}  // namespace forward
}  // namespace trqlogd
