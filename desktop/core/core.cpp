// The core umbrella library: its modules carry all of the code.
namespace tarvel::core {
extern const char* const kVersion;
const char* const kVersion = "0.1.0";
}  // namespace tarvel::core
