#pragma once
// Tests over a fresh folder from the test kit, with absolute-path read and write helpers.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tarvel/testing/temp_dir.hpp"

namespace tarvel::settings::testing_support {

class TempFolderTest : public ::testing::Test {
 protected:
  static std::string read(const std::filesystem::path& path) {
    return tarvel::testing::read_file(path).value_or("");
  }
  void write(const std::filesystem::path& path, const std::string& bytes) const { dir_.write(path, bytes); }

  tarvel::testing::TempDir dir_;
  const std::filesystem::path root_ = dir_.path();
};

}  // namespace tarvel::settings::testing_support
