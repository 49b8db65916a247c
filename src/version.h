// The program's version and those of the libraries it runs with.
#pragma once

#include <string>

namespace tl {

// "0.1.0": the version the program was built as.
const char* programVersion();

// What -version prints: "tradeloom-openai VERSION", then one line per
// library (Boost, libcurl with its TLS library, OpenSSL, libyaml, fmt), the
// run-time versions where the library tells them.
std::string versionText();

}  // namespace tl
