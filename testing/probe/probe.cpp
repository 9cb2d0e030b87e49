/*
 * Keeps the table of sub-commands and runs the one named by the first argument. Registration
 * objects in the command files fill the table during static initialisation, and run looks the name
 * up and passes on the remaining arguments. JSON answers go to standard output, while usage and
 * errors go to standard error, so the output stays parseable.
 */
#include "probe.hpp"

#include <cstdio>
#include <iostream>
#include <iterator>
#include <map>
#include <vector>

namespace tarvel::probe {
namespace {

struct Entry {
  std::string usage;
  Command command;
};

// A function-local static exists from its first use, so a Registration in another file can add to
// it whatever order the files are initialised in. std::less<> allows lookup by string_view without
// building a string.
std::map<std::string, Entry, std::less<>>& registry() {
  static std::map<std::string, Entry, std::less<>> commands;
  return commands;
}

void list_commands() {
  std::cerr << "usage: tarvel-probe <command> [arguments]\n";
  for (const auto& [name, entry] : registry()) std::cerr << "  " << name << " " << entry.usage << "\n";
}

}  // namespace

// Copies both texts, so the caller's views need not last. emplace keeps the first entry if a name
// is registered twice.
Registration::Registration(std::string_view name, std::string_view usage, Command command) {
  registry().emplace(std::string(name), Entry{std::string(usage), command});
}

// istreambuf_iterator reads the raw buffer, so whitespace and line feeds are kept.
std::string read_stdin() {
  return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
}

std::string arg_or_stdin(std::string_view arg) { return arg == "-" ? read_stdin() : std::string(arg); }

void print_line(std::string_view json_line) {
  std::fwrite(json_line.data(), 1, json_line.size(), stdout);
  std::fputc('\n', stdout);
}

std::string json_string(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Unsigned, so bytes from 0x80 up do not turn negative and pass the c < 0x20 test.
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

int usage_error(std::string_view name) {
  auto it = registry().find(name);
  std::cerr << "usage: tarvel-probe " << name << " " << (it != registry().end() ? it->second.usage : "")
            << "\n";
  return 2;
}

int run(int argc, char** argv) {
  if (argc < 2) {
    list_commands();
    return 2;
  }
  const std::string_view name = argv[1];
  auto it = registry().find(name);
  if (it == registry().end()) {
    std::cerr << "tarvel-probe: unknown command " << name << "\n";
    list_commands();
    return 2;
  }
  // Skips the program and command names; with argc 2 the range is empty.
  std::vector<std::string_view> args(argv + 2, argv + argc);
  return it->second.command(args);
}

}  // namespace tarvel::probe
