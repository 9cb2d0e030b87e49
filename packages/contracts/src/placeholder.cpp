// Replaced as the contracts land.
namespace tarvel::contracts {}
