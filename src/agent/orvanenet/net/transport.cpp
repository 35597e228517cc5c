/*
 * Decides whether and how to reach the server through a proxy from the environment, and wraps one
 * WebSocket connection for the packet layer. ProxyFor reads HTTPS_PROXY and NO_PROXY, matches the
 * host against no_proxy entries with the IP and CIDR helpers, and turns credentials into a Basic
 * header. Transport serialises reads and writes with two locks and runs a pinger thread that
 * closes the connection when pongs stop. Framer encodes and decodes one packet per message on top
 * of it.
 */
#include "agent/orvanenet/net/transport.h"

#include <arpa/inet.h>
#include <openssl/evp.h>

#include <pthread.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <cctype>
#include <cstdlib>
#include <sstream>
#include <vector>

namespace orvane::orvanenet::net {

namespace {

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch()).count();
}

// The upper-case name wins; a variable set to an empty value counts as unset.
std::string envAny(const char* upper, const char* lower) {
  if (const char* v = std::getenv(upper); v && *v) return v;
  if (const char* v = std::getenv(lower); v && *v) return v;
  return "";
}

std::string lower(std::string s) {
  std::ranges::transform(s, s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// Parsed IP address (v4 or v6) as 16 bytes, v4 mapped.
std::optional<std::array<unsigned char, 16>> parseIp(const std::string& text) {
  std::array<unsigned char, 16> out{};
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    out[10] = out[11] = 0xff;
    std::memcpy(out.data() + 12, &v4, 4);
    return out;
  }
  std::string t = text;
  // Brackets, as in "[::1]", are stripped before parsing as IPv6.
  if (t.size() > 2 && t.front() == '[' && t.back() == ']') t = t.substr(1, t.size() - 2);
  if (inet_pton(AF_INET6, t.c_str(), out.data()) == 1) return out;
  return std::nullopt;
}

bool isLoopback(const std::array<unsigned char, 16>& ip) {
  static const std::array<unsigned char, 16> v6loop{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  // True for ::1, or for any mapped 127.x.x.x address.
  if (ip == v6loop) return true;
  bool v4 = std::all_of(ip.begin(), ip.begin() + 10, [](unsigned char c) { return c == 0; }) && ip[10] == 0xff &&
            ip[11] == 0xff;
  return v4 && ip[12] == 127;
}

bool inCidr(const std::array<unsigned char, 16>& ip, const std::string& cidr) {
  auto slash = cidr.find('/');
  auto net = parseIp(cidr.substr(0, slash));
  if (!net) return false;
  int bits = std::atoi(cidr.c_str() + slash + 1);
  if (cidr.find(':') == std::string::npos) bits += 96;  // v4 prefix within the mapped form
  bits = std::clamp(bits, 0, 128);
  for (int i = 0; i < bits; ++i) {
    int byte = i / 8, bit = 7 - i % 8;
    if (((ip[static_cast<size_t>(byte)] >> bit) & 1) != (((*net)[static_cast<size_t>(byte)] >> bit) & 1)) return false;
  }
  return true;
}

// Whether a no_proxy list exempts host:port (the rules of the common
// environment-proxy convention: "*", IPs, CIDRs, domain suffixes, optional ports).
bool exempt(const std::string& noProxy, const std::string& host, const std::string& port, bool proxyLoopback) {
  const std::string h = lower(host);
  auto ip = parseIp(h);
  // Loopback hosts bypass the proxy before no_proxy is even read, unless proxyLoopback is set.
  if (!proxyLoopback && (h == "localhost" || (ip && isLoopback(*ip)))) return true;
  std::stringstream ss(noProxy);
  std::string entry;
  while (std::getline(ss, entry, ',')) {
    entry = lower(trim(entry));
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.find('/') != std::string::npos) {
      if (ip && inCidr(*ip, entry)) return true;
      continue;
    }
    std::string entryHost = entry, entryPort;
    // A port is split off only when the entry has a single colon, so a bare IPv6 entry such as
    // "fe80::1" stays whole, while "example.com:8443" matches only port 8443.
    if (auto colon = entry.rfind(':'); colon != std::string::npos && entry.find(':') == colon) {
      entryHost = entry.substr(0, colon);
      entryPort = entry.substr(colon + 1);
    }
    if (!entryPort.empty() && entryPort != port) continue;
    if (auto eip = parseIp(entryHost)) {
      if (ip && *ip == *eip) return true;
      continue;
    }
    // "*.example.com" and ".example.com" both match any host ending in ".example.com" but not
    // "example.com" itself.
    if (entryHost.starts_with("*.")) entryHost = entryHost.substr(1);
    if (entryHost.starts_with(".")) {
      if (h.ends_with(entryHost)) return true;
      continue;
    }
    // A plain domain matches itself and its subdomains: "example.com" covers "api.example.com" but
    // not "myexample.com".
    if (h == entryHost || h.ends_with("." + entryHost)) return true;
  }
  return false;
}

std::string base64(std::string_view in) {
  // EVP_EncodeBlock writes 4 characters per 3 input bytes, padding included, plus a NUL: 5 bytes
  // need 8 + 1. The resize drops the NUL.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Turns %XX escapes into bytes, so "user%40corp" becomes "user@corp"; other characters, and a %
// not followed by two hex digits, are kept as they are.
std::string percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() + 0 && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

Result<std::optional<ProxyTarget>> ProxyFor(const std::string& host, const std::string& port, bool proxyLoopback) {
  // Only the HTTPS variable is read, since Dial accepts only wss server addresses.
  std::string proxy = envAny("HTTPS_PROXY", "https_proxy");
  if (proxy.empty()) return std::nullopt;
  if (exempt(envAny("NO_PROXY", "no_proxy"), host, port, proxyLoopback)) return std::nullopt;

  std::string rest = proxy;
  // A missing scheme is taken as http; any other scheme is an error.
  if (auto p = rest.find("://"); p != std::string::npos) {
    std::string scheme = lower(rest.substr(0, p));
    if (scheme != "http") return Fail("proxy: unsupported proxy scheme " + scheme, Error::Kind::Invalid);
    rest = rest.substr(p + 3);
  }
  if (auto slash = rest.find('/'); slash != std::string::npos) rest = rest.substr(0, slash);
  ProxyTarget t;
  if (auto at = rest.rfind('@'); at != std::string::npos) {
    t.authorization = "Basic " + base64(percentDecode(rest.substr(0, at)));
    rest = rest.substr(at + 1);
  }
  t.port = "80";
  // A bracketed IPv6 proxy keeps port 80 unless a ":port" follows the closing bracket.
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string::npos) return Fail("proxy: invalid address " + proxy, Error::Kind::Invalid);
    t.host = rest.substr(1, close - 1);
    if (close + 1 < rest.size() && rest[close + 1] == ':') t.port = rest.substr(close + 2);
  } else if (auto colon = rest.rfind(':'); colon != std::string::npos) {
    t.host = rest.substr(0, colon);
    t.port = rest.substr(colon + 1);
  } else {
    t.host = rest;
  }
  // An address such as "proxy:" with nothing after the colon fails here.
  if (t.host.empty() || t.port.empty()) return Fail("proxy: invalid address " + proxy, Error::Kind::Invalid);
  return t;
}

Transport::Transport(std::shared_ptr<WsConn> conn, TransportOptions options)
    : conn_(std::move(conn)),
      options_(options),
      lastPongTime_(std::make_shared<std::atomic<int64_t>>(nowNanos())),
      ticker_(options.pingInterval) {
  // The callback holds its own reference to the pong time because it is stored in the connection,
  // which may outlive this Transport. The time starts at construction, so the first timeout counts
  // from the connection.
  conn_->OnPong([last = lastPongTime_] { last->store(nowNanos()); });
  // The thread starts in the body, after every member it uses has been initialised.
  pinger_ = std::jthread([this](std::stop_token st) {
    pthread_setname_np(pthread_self(), "orvanenet-ping");
    pinger(st);
  });
}

Transport::~Transport() {
  // The ticker is stopped before joining because the pinger spends its time blocked in
  // ticker_.Wait() and checks its stop token only between ticks.
  ticker_.Stop();
  if (pinger_.joinable()) pinger_.join();
}

void Transport::pinger(std::stop_token stop) {
  while (!stop.stop_requested() && ticker_.Wait()) {
    // With the defaults a ping goes out every 10 s, and the connection is closed once 60 s pass
    // without a pong. A failed or late ping is ignored here, because the missing pong catches it.
    if (nowNanos() - lastPongTime_->load() > options_.pongTimeout.count()) {
      conn_->Close();
      return;
    }
    (void)conn_->Ping(options_.pingWriteTimeout);
  }
}

Result<std::string> Transport::ReadMessage() {
  // WsConn allows one read and one data write at a time, so each direction has its own lock.
  std::lock_guard l(readLock_);
  return conn_->Read();
}

Status Transport::WriteMessage(std::string payload) {
  std::lock_guard l(writeLock_);
  return conn_->Write(std::move(payload));
}

void Transport::Close() { conn_->Close(); }

std::shared_ptr<Transport> NewTransport(std::shared_ptr<WsConn> conn, TransportOptions options) {
  return std::make_shared<Transport>(std::move(conn), options);
}

Result<packet::Packet> Framer::Recv() {
  auto msg = transport_->ReadMessage();
  if (!msg) return Fail(msg.error());
  packet::Packet pkt;
  if (auto st = codec_->Decode(*msg, pkt); !st) return Fail(st.error());
  return pkt;
}

Status Framer::Send(const packet::Packet& pkt) {
  auto payload = codec_->Encode(pkt);
  if (!payload) return Fail(payload.error());
  return transport_->WriteMessage(std::move(*payload));
}

std::shared_ptr<Framer> NewFramer(std::shared_ptr<packet::Codec> codec, std::shared_ptr<Transport> transport) {
  return std::make_shared<Framer>(std::move(codec), std::move(transport));
}

}  // namespace orvane::orvanenet::net
