/*
 * Wraps a C stream so that a failed open, write, flush or close becomes an exception, with an
 * empty file_ meaning closed.
 */
#include "trace/output_file.hpp"

#include <cerrno>
#include <cstring>

namespace mpc555 {

OutputFile::OutputFile(const std::string& path, std::string_view what) : path_(path), what_(what) {
  file_.reset(std::fopen(path.c_str(), "w"));
  if (!file_) fail(errno);
}

void OutputFile::fail(int error) const {
  throw OutputError(path_ + ": cannot write " + what_ + ": " +
                    (error != 0 ? std::strerror(error) : "the file is closed"));
}

void OutputFile::write(std::string_view text) {
  if (!file_) fail(0);
  if (std::fwrite(text.data(), 1, text.size(), file_.get()) != text.size()) fail(errno);
}

void OutputFile::flush() {
  if (!file_) fail(0);
  if (std::fflush(file_.get()) != 0) fail(errno);
}

void OutputFile::close() {
  if (!file_) fail(0);
  const bool flushed = std::fflush(file_.get()) == 0;
  // fclose may overwrite errno, so the flush's error is kept first.
  const int flush_error = errno;
  // release() empties file_, so the deleter cannot close the stream again and later calls are
  // refused.
  const bool closed = std::fclose(file_.release()) == 0;
  if (!flushed) fail(flush_error);
  if (!closed) fail(errno);
}

}  // namespace mpc555
