/*
 * Packs seconds, machine, process and counter into 12 bytes, most significant first, and spells
 * them as 20 characters. Since the seconds lead, comparing ids as strings orders them by second.
 * The machine and process parts and the counter's random start are set once, on first use, and
 * shared by all later calls.
 */
#include "agent/message_id.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <random>
#include <string_view>

namespace tl::agent {

namespace {

// Must stay in ascending ASCII order, or the text would no longer sort as the bytes do.
constexpr char kAlphabet[] = "0123456789abcdefghijklmnopqrstuv";

std::uint64_t fnv1a(std::string_view s) {
  std::uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

// Three bytes from a hash of the machine id (or the host name).
std::uint32_t machineBytes() {
  std::string id;
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::ifstream in(path);
    if (in && std::getline(in, id) && !id.empty()) break;
  }
  if (id.empty()) {
    // Zero-filled and offered one byte short, so even a cut-off name ends in a null.
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0) id = host;
  }
  return static_cast<std::uint32_t>(fnv1a(id) & 0xFFFFFF);
}

struct IdState {
  std::uint32_t machine = machineBytes();
  // Keeps the low 16 bits: process 70000 is stored as 4464.
  std::uint16_t process = static_cast<std::uint16_t>(::getpid());
  std::atomic<std::uint32_t> counter{static_cast<std::uint32_t>(std::random_device{}() & 0xFFFFFF)};
};

IdState& idState() {
  static IdState* s = new IdState();  // never destroyed: ids may be made while the process exits
  return *s;
}

void encodeId(const unsigned char b[12], char (&out)[kMessageIdLength]) {
  // 96 bits, five at a time from the most significant; the last character
  // holds the final bit followed by four zero bits.
  for (int i = 0; i < 20; ++i) {
    int bit = i * 5;
    unsigned v = 0;
    for (int k = 0; k < 5; ++k) {
      int pos = bit + k;
      v <<= 1;
      // Positions from 96 on only shift in zeros. The last character starts at bit 95, so its
      // value is 0 or 16, that is '0' or 'g'.
      if (pos < 96) v |= (b[pos / 8] >> (7 - pos % 8)) & 1u;
    }
    out[i] = kAlphabet[v];
  }
}

}  // namespace

void messageIdAt(std::uint32_t seconds, std::uint32_t counter, char (&out)[kMessageIdLength]) {
  const IdState& s = idState();
  unsigned char b[12] = {
      static_cast<unsigned char>(seconds >> 24),      static_cast<unsigned char>(seconds >> 16),
      static_cast<unsigned char>(seconds >> 8),       static_cast<unsigned char>(seconds),
      static_cast<unsigned char>(s.machine >> 16),    static_cast<unsigned char>(s.machine >> 8),
      static_cast<unsigned char>(s.machine),          static_cast<unsigned char>(s.process >> 8),
      static_cast<unsigned char>(s.process),          static_cast<unsigned char>(counter >> 16),
      static_cast<unsigned char>(counter >> 8),       static_cast<unsigned char>(counter),
  };
  encodeId(b, out);
}

std::string messageIdAt(std::uint32_t seconds, std::uint32_t counter) {
  char id[kMessageIdLength];
  messageIdAt(seconds, counter, id);
  return std::string(id, sizeof id);
}

void generateMessageId(char (&out)[kMessageIdLength]) {
  // Relaxed order is enough: concurrent callers need distinct values, not an order with other
  // memory.
  std::uint32_t counter = idState().counter.fetch_add(1, std::memory_order_relaxed) + 1;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  // The counter wraps at 24 bits, so the id after 0xFFFFFF carries 0 and sorts earlier within the
  // same second.
  messageIdAt(static_cast<std::uint32_t>(secs.count()), counter & 0xFFFFFF, out);
}

std::string generateMessageId() {
  char id[kMessageIdLength];
  generateMessageId(id);
  return std::string(id, sizeof id);
}

}  // namespace tl::agent
