/*
 * Decides who may talk to the view: it parses the listening address, makes and compares tokens,
 * checks Host and Origin headers, and limits rates. HostPolicy collects its accepted names once,
 * when built; hostAllowed() tests against them and originAllowed() builds on that. RateLimiter
 * carries state from call to call and takes no lock itself.
 */
#include "view/security.hpp"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "base/errors.hpp"
#include "base/numbers.hpp"

namespace vm3d::view {
namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    // Taken as unsigned char because tolower() is undefined for negative values other than EOF.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool parseAddress(const std::string& text, boost::asio::ip::address& out) {
    boost::system::error_code ec;
    // The error code form makes bad text a plain false instead of an exception.
    out = boost::asio::ip::make_address(text, ec);
    return !ec;
}

// Splits "host:port" or "[v6]:port"; the port part may be empty (absent).
bool splitHostPort(std::string_view text, std::string& host, std::string& port) {
    // "[::1]:8080" gives "::1" and "8080", "[::1]" an empty port; "[::1]:" is refused.
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string_view::npos) return false;
        host = std::string(text.substr(1, close - 1));
        const auto rest = text.substr(close + 1);
        if (rest.empty()) {
            port.clear();
            return true;
        }
        if (rest.front() != ':') return false;
        port = std::string(rest.substr(1));
        return !port.empty();
    }
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) {
        host = std::string(text);
        port.clear();
        return !host.empty();
    }
    if (text.find(':') != colon) return false;  // a bare IPv6 literal needs brackets
    host = std::string(text.substr(0, colon));
    port = std::string(text.substr(colon + 1));
    return !host.empty() && !port.empty();
}

// The length test comes before stol() so that it cannot overflow. An empty port would make stol()
// throw, so callers must rule it out first.
bool validPort(const std::string& port) {
    return port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos &&
           std::stol(port) <= 65535;
}

}  // namespace

ListenAddress parseListenAddress(const std::string& text) {
    std::string host, port;
    if (!splitHostPort(text, host, port) || port.empty())
        throw UsageError("--listen takes ADDRESS:PORT (e.g. 127.0.0.1:8080 or [::1]:8080), not '" + text + "'");
    boost::asio::ip::address address;
    if (!parseAddress(host, address))
        throw UsageError("--listen needs an IP address, not '" + host + "'");
    ListenAddress listen;
    // Stored in the library's own spelling: "0:0:0:0:0:0:0:1" becomes "::1".
    listen.address = address.to_string();
    listen.port = static_cast<unsigned short>(parseInteger(port, "the --listen port", 0, 65535));
    return listen;
}

bool isLoopback(const std::string& address) {
    boost::asio::ip::address a;
    if (!parseAddress(address, a)) return false;
    if (a.is_v6() && a.to_v6().is_v4_mapped())
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6()).is_loopback();
    return a.is_loopback();
}

bool isUnspecified(const std::string& address) {
    boost::asio::ip::address a;
    return parseAddress(address, a) && a.is_unspecified();
}

std::string randomToken() {
    unsigned char bytes[16];
    size_t filled = 0;
    // getrandom() may be interrupted or return fewer bytes than asked, so the loop goes on until
    // all 16 are there; they become 32 hex digits.
    while (filled < sizeof bytes) {
        const ssize_t n = getrandom(bytes + filled, sizeof bytes - filled, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw ToolError(std::string("cannot read the system's random source: ") + std::strerror(errno));
        filled += static_cast<size_t>(n);
    }
    static const char digits[] = "0123456789abcdef";
    std::string token;
    for (unsigned char b : bytes) {
        token += digits[b >> 4];
        token += digits[b & 15];
    }
    return token;
}

// Runs over the longer text whatever it finds, so the time does not tell where the first
// difference lies. Unequal lengths set diff from the start.
bool sameSecret(std::string_view a, std::string_view b) {
    const size_t n = std::max(a.size(), b.size());
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    for (size_t i = 0; i < n; ++i) {
        const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        diff = static_cast<unsigned char>(diff | (x ^ y));
    }
    return diff == 0;
}

HostPolicy::HostPolicy(const std::string& address, unsigned short port)
    : address_(address), port_(port), any_(isUnspecified(address)) {
    // The order matters to urlHost(): with any_ set, the address comes first, "localhost" second
    // and the machine's name last.
    names_.push_back(lower(address));
    if (isLoopback(address) || any_) names_.push_back("localhost");
    if (any_) {
        // Reached from other machines by the machine's own name; IP literals
        // are let through below, as no DNS answer can stand behind them.
        char name[256] = {};
        // The byte held back keeps a NUL at the end even if the name is cut short.
        if (gethostname(name, sizeof name - 1) == 0 && name[0]) names_.push_back(lower(name));
    }
}

bool HostPolicy::hostAllowed(std::string_view host) const {
    std::string name, port;
    if (!splitHostPort(host, name, port)) return false;
    name = lower(name);
    // No page elsewhere can be served under a loopback name, so these are
    // safe from rebinding whatever the port: an SSH tunnel's local end has
    // a port of its own.
    if (name == "localhost" || isLoopback(name)) return port.empty() || validPort(port);
    // A missing port means 80, the default of http. With port_ 8080, "cam:8080" passes this test
    // and "cam" does not.
    if (port.empty() ? port_ != 80 : port != std::to_string(port_)) return false;
    if (std::find(names_.begin(), names_.end(), name) != names_.end()) return true;
    boost::asio::ip::address literal;
    if (!parseAddress(name, literal)) return false;
    if (literal.to_string() == address_) return true;  // the same address written another way
    return any_;
}

bool HostPolicy::originAllowed(std::string_view origin, std::string_view host) const {
    return hostAllowed(host) && lower(origin) == "http://" + lower(host);
}

std::string HostPolicy::urlHost() const {
    std::string host = address_;
    // More than two names means the machine's own name was found, and it is the last.
    if (any_) host = names_.size() > 2 ? names_.back() : "localhost";
    else if (host.find(':') != std::string::npos) host = "[" + host + "]";
    return host + ":" + std::to_string(port_);
}

RateLimiter::RateLimiter(double rate, double burst)
    : rate_(rate), burst_(burst), tokens_(burst), last_(Clock::now()) {}

// A bucket of tokens that refills with time up to burst_, each allowed call taking one. At rate
// 10, an empty bucket holds 2.5 after 0.25 s: two calls pass and a third at that moment is
// refused. A refusal takes nothing, and a clock value before last_ adds nothing.
bool RateLimiter::allow(Clock::time_point now) {
    const double elapsed = std::chrono::duration<double>(now - last_).count();
    last_ = now;
    tokens_ = std::min(burst_, tokens_ + std::max(0.0, elapsed) * rate_);
    if (tokens_ < 1.0) return false;
    tokens_ -= 1.0;
    return true;
}

}  // namespace vm3d::view
