// The built-in model catalogue as `model catalog` prints it.
#include <gtest/gtest.h>

#include <sstream>

#include "tavrin/commands/catalog.hpp"
#include "tavrin/models/catalog.hpp"

using namespace tavrin::commands;

// Pins the text of the built-in model catalogue: the sizes around their unit limits, then chosen
// lines and the closing hint of the printed list, and last the number of entries. A change to the
// built-in models or to the layout has to be matched here.
TEST(Printing, Catalogue) {
  // Units are decimal and chosen before rounding: 999999 is below a million, so it stays in KB and
  // rounds to 1000.
  EXPECT_EQ(catalog_size_text(999999), "1000 KB");
  EXPECT_EQ(catalog_size_text(1000000), "1.0 MB");
  EXPECT_EQ(catalog_size_text(999999999), "1000.0 MB");
  EXPECT_EQ(catalog_size_text(1241368128), "1.24 GB");
  std::ostringstream out;
  print_model_catalog(out);
  std::string text = out.str();
  EXPECT_NE(text.find("GLM-4.7 Flash \u2014 30B parameters, 3B for a token; MIT "
                      "(unsloth/GLM-4.7-Flash-GGUF)\n"),
            std::string::npos);
  EXPECT_NE(
      text.find("Granite 3.1 3B-A800M Instruct \u2014 3B parameters, 1B for a token; Apache-2.0"),
      std::string::npos);
  EXPECT_NE(text.find("Qwen3 Coder 30B-A3B Instruct \u2014 30B parameters, 3B for a token"),
            std::string::npos);
  EXPECT_NE(text.find("\n  Q8_0         1091.05 GB, 23 files\n"), std::string::npos);
  EXPECT_NE(text.find("\n  Q2_K           1.24 GB\n"), std::string::npos);
  EXPECT_TRUE(text.ends_with(
      "Download one with: tavrin-node model pull <a part of its name> --quant <quantization>\n"));
  EXPECT_EQ(tavrin::models::builtin_catalog().size(), 7u);
}
