// Helpers shared by the XML-RPC codec, server and client. Not installed.
#pragma once

#include <string>

namespace vortan::xmlrpc::detail {

// `s` without leading and trailing white space.
std::string trimmed(std::string s);
// The reason phrase of an HTTP status.
const char* reason(int status);
// Seconds on the monotonic clock.
double now_sec();

}  // namespace vortan::xmlrpc::detail
