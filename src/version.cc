/*
 * Builds the version report one line at a time, joining the program's own version with those of
 * its libraries.
 */
#include "version.h"

#include <nghttp2/nghttp2.h>
#include <openssl/crypto.h>
#include <yaml.h>

#include <boost/version.hpp>
#include <fmt/format.h>

#ifndef TL_VERSION
#error "TL_VERSION is set by the build"
#endif

namespace tl {

const char* programVersion() { return TL_VERSION; }

std::string versionText() {
  std::string out = fmt::format("tradeloom-openai {}\n", programVersion());
  // Boost and fmt versions are unpacked from header macros, so they are the ones compiled against;
  // the other libraries are asked at run time.
  out += fmt::format("Boost {}.{}.{}\n", BOOST_VERSION / 100000, BOOST_VERSION / 100 % 1000, BOOST_VERSION % 100);
  out += fmt::format("libnghttp2 {}\n", nghttp2_version(0)->version_str);
  out += fmt::format("{}\n", OpenSSL_version(OPENSSL_VERSION));
  out += fmt::format("libyaml {}\n", yaml_get_version_string());
  out += fmt::format("fmt {}.{}.{}\n", FMT_VERSION / 10000, FMT_VERSION / 100 % 100, FMT_VERSION % 100);
  return out;
}

}  // namespace tl
