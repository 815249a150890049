#include "report.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <sstream>

namespace mpc555::bench {

namespace {

std::string format_number(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// As few decimals as the limit has (0.55 stays 0.55), at most three.
std::string limit_text(double limit) {
  std::string text = format_number(limit, 3);
  while (text.back() == '0') text.pop_back();
  if (text.back() == '.') text.pop_back();
  return text;
}

// The dotted keys as a tree, in the order the figures were added.
struct Node {
  std::vector<std::pair<std::string, std::unique_ptr<Node>>> children;
  const Figure* figure = nullptr;

  Node& child(const std::string& name) {
    for (auto& [key, node] : children)
      if (key == name) return *node;
    children.emplace_back(name, std::make_unique<Node>());
    return *children.back().second;
  }
};

void write_node(std::ostringstream& out, const Node& node, int indent) {
  if (node.figure) {
    out << (node.figure->value ? format_number(*node.figure->value, node.figure->decimals) : "null");
    return;
  }
  out << "{";
  bool first = true;
  for (const auto& [key, child] : node.children) {
    out << (first ? "\n" : ",\n") << std::string(indent + 2, ' ') << '"' << json_escape(key) << "\": ";
    write_node(out, *child, indent + 2);
    first = false;
  }
  out << "\n" << std::string(indent, ' ') << "}";
}

}  // namespace

std::string json_escape(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char esc[8];
          std::snprintf(esc, sizeof esc, "\\u%04x", c);
          out += esc;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

Figure& Report::add(Figure figure) {
  figures_.push_back(std::move(figure));
  return figures_.back();
}

Figure& Report::at_most(std::string key, std::optional<double> value, double limit,
                        std::string unit, std::string method, int decimals) {
  Figure f{std::move(key), value, std::move(unit), "<= " + limit_text(limit), std::nullopt,
           std::move(method), decimals};
  if (value) f.met = *value <= limit;
  return add(std::move(f));
}

Figure& Report::at_least(std::string key, std::optional<double> value, double limit,
                         std::string unit, std::string method, int decimals) {
  Figure f{std::move(key), value, std::move(unit), ">= " + limit_text(limit), std::nullopt,
           std::move(method), decimals};
  if (value) f.met = *value >= limit;
  return add(std::move(f));
}

Figure& Report::plain(std::string key, std::optional<double> value, std::string unit,
                      std::string method, int decimals) {
  return add(Figure{std::move(key), value, std::move(unit), "", std::nullopt, std::move(method),
                    decimals});
}

void Report::note(std::string text) { notes_.push_back(std::move(text)); }

std::size_t Report::missed() const {
  std::size_t n = 0;
  for (const auto& f : figures_)
    if (!f.value || (f.met && !*f.met)) ++n;
  return n;
}

std::string Report::table() const {
  // Fits a terminal of kColumns: how each figure was measured and the full
  // notes are in the JSON only.
  constexpr std::size_t kColumns = 120;
  constexpr std::size_t kStatusW = 7;  // "MISSING"
  auto fit = [](std::string s, std::size_t w) {
    if (s.size() > w) s = s.substr(0, w - 3) + "...";
    return s;
  };
  auto pad = [](const std::string& s, std::size_t w) { return s + std::string(w - std::min(w, s.size()), ' '); };
  std::size_t key_w = 6, value_w = 5, target_w = 6;
  std::vector<std::string> values;
  for (const auto& f : figures_) {
    values.push_back(f.value ? format_number(*f.value, f.decimals) + (f.unit.empty() ? "" : " " + f.unit) : "n/a");
    key_w = std::max(key_w, f.key.size());
    value_w = std::max(value_w, values.back().size());
    target_w = std::max(target_w, f.target.size());
  }
  value_w = std::min<std::size_t>(value_w, 24);
  target_w = std::min<std::size_t>(target_w, 12);
  key_w = std::min(key_w, kColumns - (value_w + target_w + kStatusW + 6));
  std::ostringstream out;
  out << pad("figure", key_w) << "  " << pad("value", value_w) << "  " << pad("target", target_w) << "  status\n";
  out << std::string(key_w + value_w + target_w + kStatusW + 6, '-') << "\n";
  for (std::size_t i = 0; i < figures_.size(); ++i) {
    const auto& f = figures_[i];
    const std::string status = !f.value ? "MISSING" : !f.met ? "" : *f.met ? "ok" : "MISSED";
    // A key too long for its column stands on a line of its own.
    if (f.key.size() > key_w) out << fit(f.key, kColumns) << "\n" << std::string(key_w, ' ');
    else out << pad(f.key, key_w);
    std::string row = "  " + pad(fit(values[i], value_w), value_w) + "  " + pad(fit(f.target, target_w), target_w) +
                      "  " + status;
    while (!row.empty() && row.back() == ' ') row.pop_back();
    out << row << "\n";
    if (!f.value) out << fit("  " + f.method, kColumns) << "\n";  // why it is missing
  }
  for (const auto& n : notes_) out << fit("note: " + n, kColumns) << "\n";
  out << "how each figure was measured: \"methods\" in report.json (and methods.md); the notes in full: \"notes\"\n";
  return out.str();
}

std::string Report::json() const {
  Node root;
  for (const auto& f : figures_) {
    Node* node = &root;
    std::size_t start = 0;
    while (true) {
      std::size_t dot = f.key.find('.', start);
      node = &node->child(f.key.substr(start, dot - start));
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    node->figure = &f;
  }
  std::ostringstream out;
  write_node(out, root, 0);
  std::string figures = out.str();
  figures.pop_back();  // reopen the top-level object for the side tables
  while (!figures.empty() && (figures.back() == '\n' || figures.back() == ' ')) figures.pop_back();

  std::ostringstream json;
  json << figures << (root.children.empty() ? "" : ",") << "\n  \"targets\": {";
  bool first = true;
  for (const auto& f : figures_) {
    if (f.target.empty()) continue;
    json << (first ? "\n" : ",\n") << "    \"" << json_escape(f.key) << "\": {\"target\": \""
         << json_escape(f.target) << "\", \"met\": " << (f.met ? (*f.met ? "true" : "false") : "null")
         << "}";
    first = false;
  }
  json << "\n  },\n  \"methods\": {";
  first = true;
  for (const auto& f : figures_) {
    json << (first ? "\n" : ",\n") << "    \"" << json_escape(f.key) << "\": \"" << json_escape(f.method)
         << "\"";
    first = false;
  }
  json << "\n  },\n  \"notes\": [";
  first = true;
  for (const auto& n : notes_) {
    json << (first ? "\n" : ",\n") << "    \"" << json_escape(n) << "\"";
    first = false;
  }
  json << "\n  ]\n}\n";
  return json.str();
}

std::string Report::methods_table() const {
  auto cell = [](const std::string& text) {
    std::string out;
    for (char c : text) out += c == '|' ? std::string("\\|") : c == '\n' ? std::string(" ") : std::string(1, c);
    return out;
  };
  std::ostringstream out;
  out << "| figure | target | how |\n|---|---|---|\n";
  for (const auto& f : figures_) out << "| `" << f.key << "` | " << cell(f.target) << " | " << cell(f.method) << " |\n";
  return out.str();
}

}  // namespace mpc555::bench
