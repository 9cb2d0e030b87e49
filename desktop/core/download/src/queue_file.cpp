/*
 * Converts the download queue between its in-memory form and the JSON text kept on disk, and gives
 * jobs their error wording and stop reasons.
 */
#include "tarvel/download/queue_file.hpp"

#include "tarvel/errors/command_error_json.hpp"
#include "tarvel/json/codec.hpp"
#include "tarvel/json/record.hpp"

namespace tarvel::download {

// Both keys must stay the same as those queue_text writes by hand, or a saved list would not read
// back.
constexpr auto describe(json::Tag<QueueFile>) {
  return json::record<QueueFile>("QueueFile", json::field<&QueueFile::jobs>("jobs"),
                                 json::field<&QueueFile::next_id>("nextId"));
}

errors::CommandError JobError::from_error(const errors::CoreError& error) {
  return errors::CommandError{std::string(error.code_word()), error.sentence()};
}

void JobError::reword(errors::CommandError& error) {
  const std::string& text = error.message;
  // Judged by its ends alone: "Disk full." is kept, while "disk full" gives way to the sentence
  // for its code, or stays if the code has none.
  const bool sentence = !text.empty() && text.front() >= 'A' && text.front() <= 'Z' &&
                        (text.back() == '.' || text.back() == '!' || text.back() == '?');
  if (sentence) return;
  if (auto told = errors::core_error_word_sentence(error.code)) error.message = std::move(*told);
}

std::optional<errors::CoreError> JobControl::stop_error() const {
  switch (load()) {
    case kPause:
      return errors::CoreError::paused();
    case kCancel:
      return errors::CoreError::cancelled();
    default:
      return std::nullopt;
  }
}

// On nullopt the queue's constructor sets the file aside and starts with no jobs.
std::optional<QueueFile> read_queue_text(std::string_view text) {
  auto file = json::from_json_text<QueueFile>(text);
  if (!file) return std::nullopt;
  return std::move(*file);
}

std::string queue_text(const QueueFile& file) {
  std::string out;
  json::TextWriter w(out, json::TextWriter::Layout::Indented);
  w.begin_object();
  json::write_member(w, "nextId", file.next_id);
  json::write_member(w, "jobs", file.jobs);
  w.end_object();
  return out;
}

}  // namespace tarvel::download
