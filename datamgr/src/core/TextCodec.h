// The conversions between UTF-8 (the services' texts) and the process's local
// code page (the records' texts), behind the exported convertToMultibyte and
// convertToUtf8. Each takes its input up to the first zero byte; bytes that
// are not valid in the source and characters that the target lacks are
// replaced, never refused. Any thread.
#pragma once

#include <string>

namespace dvdm {

std::string utf8ToMultibyte(const std::string& utf8);
// Into out[size]: the converted text must leave room for its terminator and
// one byte more (at most size - 2 text bytes). On success out holds the text
// and zeros to its end; on failure out is untouched.
bool utf8ToMultibyte(const std::string& utf8, char* out, int size);
std::string multibyteToUtf8(const std::string& local);

// The transfer library's log sink: hands (priority, text) to the hub client's
// log unchanged.
void forwardTransferLog(int priority, const std::string& text);

}  // namespace dvdm
