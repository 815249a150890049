#pragma once
// One benchmark report: every figure with its unit, target and the way it
// was measured, printed as a table and written as nested JSON whose paths
// are the figures' dotted keys ("images.hello-ram.code_bytes").
#include <optional>
#include <string>
#include <vector>

namespace mpc555::bench {

struct Figure {
  std::string key;
  std::optional<double> value;  // empty: could not be measured (see `method`)
  std::string unit;
  std::string target;           // e.g. "<= 2048", "" when there is none
  std::optional<bool> met;      // target met; empty when there is no target
  std::string method;           // how it was measured, or why it is missing
  int decimals = 0;             // for the table and JSON
};

class Report {
 public:
  Figure& add(Figure figure);
  // Shorthands: a figure with an upper or a lower bound as its target.
  Figure& at_most(std::string key, std::optional<double> value, double limit, std::string unit,
                  std::string method, int decimals = 0);
  Figure& at_least(std::string key, std::optional<double> value, double limit, std::string unit,
                   std::string method, int decimals = 0);
  Figure& plain(std::string key, std::optional<double> value, std::string unit, std::string method,
                int decimals = 0);
  // Free-form text kept in the JSON under "notes".
  void note(std::string text);

  const std::vector<Figure>& figures() const { return figures_; }
  std::size_t missed() const;  // figures whose target is not met or that could not be measured

  std::string table() const;
  std::string json() const;
  // Markdown: figure, target and how it was measured, one row a figure.
  std::string methods_table() const;

 private:
  std::vector<Figure> figures_;
  std::vector<std::string> notes_;
};

std::string json_escape(const std::string& text);

}  // namespace mpc555::bench
