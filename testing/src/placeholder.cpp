// Replaced as the test kit lands.
namespace tarvel::testing {}
