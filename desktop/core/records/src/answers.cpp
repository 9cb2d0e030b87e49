/*
 * Instantiates the JSON reader and writer templates explicitly for the record types listed in the
 * header's macros, so that this translation unit holds their compiled code.
 */
#include "tarvel/records/answers.hpp"

#define TARVEL_RECORDS_READER(T) \
  template ::tarvel::json::ReadResult<T> tarvel::json::from_json_text<T>(std::string_view);
#define TARVEL_RECORDS_WRITER(T) template nlohmann::json tarvel::json::to_json_value<T>(const T&);
TARVEL_RECORDS_ANSWERS(TARVEL_RECORDS_READER)
TARVEL_RECORDS_WRITTEN(TARVEL_RECORDS_WRITER)
#define TARVEL_RECORDS_VALUE_READER(T) \
  template ::tarvel::json::ReadResult<T> tarvel::json::from_json_value<T>(nlohmann::json);
TARVEL_RECORDS_CACHED(TARVEL_RECORDS_VALUE_READER)
