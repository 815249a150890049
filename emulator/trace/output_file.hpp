#pragma once
// A file the emulator writes its records to (--trace, --vcd). Every write
// is checked, the last ones too: the buffer's final flush and the close
// can fail on a full disk as well, and a run must not end as a success
// with its record cut short.
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace mpc555 {

// One line: "<path>: cannot write <what>: <reason>".
class OutputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class OutputFile {
 public:
  // Creates or truncates `path`; `what` names its content in messages
  // ("the trace"). Throws OutputError.
  OutputFile(const std::string& path, std::string_view what);
  // A file not closed by close() is closed here, and a failure is lost:
  // that happens only when the run ends by an error reported already.
  ~OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  void write(std::string_view text);
  void flush();
  // Flushes and closes; later writes are refused. Throws OutputError.
  void close();

  const std::string& path() const { return path_; }

 private:
  [[noreturn]] void fail(int error) const;

  struct Close {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  std::unique_ptr<std::FILE, Close> file_;
  std::string path_;
  std::string what_;
};

}  // namespace mpc555
