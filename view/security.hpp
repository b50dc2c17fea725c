// What keeps a web page from reaching the camera: the listen address, the
// access token, the Host and Origin rules and the message rate of a client.
#ifndef VM3D_VIEW_SECURITY_HPP
#define VM3D_VIEW_SECURITY_HPP

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace vm3d::view {

struct ListenAddress {
    std::string address;  // an IP literal, without brackets
    unsigned short port = 0;
};

// "ADDRESS:PORT" or "[IPV6]:PORT"; port 0 lets the system choose. Names are
// refused: what is bound must be exactly what the user wrote. Throws UsageError.
ListenAddress parseListenAddress(const std::string& text);

bool isLoopback(const std::string& address);
// Any address of the machine: 0.0.0.0 or ::.
bool isUnspecified(const std::string& address);

// 128 bits from the system's random source, as 32 hex digits. Throws ToolError.
std::string randomToken();

// Compares in time that depends on the lengths only, so that a guess learns
// nothing from how long the answer took.
bool sameSecret(std::string_view a, std::string_view b);

// Which Host headers name this server: its address and port, and loopback
// names and addresses with any port. A page served under any other name (a
// DNS-rebound domain, for one) is refused, and so is a request whose Origin
// is not this server itself.
class HostPolicy {
public:
    HostPolicy(const std::string& address, unsigned short port);
    bool hostAllowed(std::string_view host) const;
    // Origin must be this server as the request's (allowed) Host names it.
    bool originAllowed(std::string_view origin, std::string_view host) const;
    // The host part of the URL to show the user.
    std::string urlHost() const;

private:
    std::string address_;
    unsigned short port_;
    bool any_;
    std::vector<std::string> names_;  // lower case, host without the port
};

// A token bucket: `rate` messages per second on average, `burst` at once.
class RateLimiter {
public:
    using Clock = std::chrono::steady_clock;
    RateLimiter(double rate, double burst);
    bool allow(Clock::time_point now = Clock::now());

private:
    double rate_, burst_, tokens_;
    Clock::time_point last_;
};

}  // namespace vm3d::view

#endif
