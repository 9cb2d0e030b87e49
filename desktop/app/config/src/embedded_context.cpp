/*
 * Passes the embedded page to the overloads that take a page table, for callers that have none of
 * their own.
 */
#include "tarvel/app_config/context.hpp"
#include "tarvel/app_config/embedded_page.hpp"

namespace tarvel::app_config {

std::expected<AppContext, std::string> context_thread_main() {
  return context_thread_main(embedded_page());
}

std::expected<AppContext, ContextError> build_context_on_thread() {
  return build_context_on_thread(embedded_page());
}

}  // namespace tarvel::app_config
