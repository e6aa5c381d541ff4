#include "korv/base/ids.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace korv {

namespace {

// Each thread draws from its own buffer of OS randomness (getrandom is the
// kernel's CSPRNG), refilled when used up: no lock, nothing shared.
class ThreadRandom {
public:
    std::uint32_t next() {
        if (pos_ + 4 > sizeof buf_) refill();
        std::uint32_t v;
        std::memcpy(&v, buf_ + pos_, 4);
        pos_ += 4;
        return v;
    }

private:
    void refill() {
        std::size_t got = 0;
        while (got < sizeof buf_) {
            ssize_t n = getrandom(buf_ + got, sizeof buf_ - got, 0);
            if (n < 0) {
                if (errno == EINTR) continue;
                // Without entropy no token can be trusted; stop rather than
                // hand out a guessable secret.
                std::abort();
            }
            got += static_cast<std::size_t>(n);
        }
        pos_ = 0;
    }

    unsigned char buf_[256];
    std::size_t pos_ = sizeof buf_;
};

ThreadRandom& rng() {
    thread_local ThreadRandom r;
    return r;
}

constexpr char kAlphabet[] = "abcdefghijkmnpqrstuvwxyz23456789";

}  // namespace

std::string new_id() {
    std::string id(6, ' ');
    for (char& c : id) c = kAlphabet[rng().next() >> 27];
    return id;
}

std::string new_token() {
    char bytes[24];
    for (char& b : bytes) b = static_cast<char>(rng().next() & 0xFF);
    return "kv-" + to_hex(std::string_view(bytes, sizeof bytes));
}

std::string to_hex(std::string_view bytes) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        out.push_back(hex[b >> 4]);
        out.push_back(hex[b & 15]);
    }
    return out;
}

}  // namespace korv
