/*
 * Checks the front-end files compiled into the program and the function that unpacks them. The
 * first test walks the real table from web_asset_table() and reads the entry document to see that
 * it points at the script and style found in the same table. The second makes its own small Brotli
 * stream and damages it, so it does not depend on the built front end.
 */
#include "framework/embedded_assets.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <regex>

namespace vantrel::framework {
namespace {

TEST(EmbeddedAssets, TheBuiltFrontEndIsThreeFilesWithTheEntryDocument) {
  const AssetTable table = web_asset_table();
  ASSERT_EQ(table.size(), 3u);
  std::string script, style;
  for (const EmbeddedAsset& asset : table) {
    const std::string path(asset.path);
    if (path.ends_with(".js")) script = path;
    if (path.ends_with(".css")) style = path;
  }
  EXPECT_TRUE(std::regex_match(script, std::regex("/assets/index-[A-Za-z0-9_-]+\\.js"))) << script;
  EXPECT_TRUE(std::regex_match(style, std::regex("/assets/index-[A-Za-z0-9_-]+\\.css"))) << style;
  EXPECT_EQ(find_asset(table, script)->mime, "text/javascript; charset=utf-8");

  auto html = decompress_asset(*find_asset(table, "/index.html"));
  ASSERT_TRUE(html.has_value());
  // The entry document's parts, in order.
  const std::string parts[] = {
      "<!doctype html>",
      "<html lang=\"zh-CN\">",
      "<meta charset=\"UTF-8\" />",
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\" />",
      "<title>Vantrel · Vantrel</title>",
      "<script type=\"module\" crossorigin src=\"" + script + "\"></script>",
      "<link rel=\"stylesheet\" crossorigin href=\"" + style + "\">",
      "<body>\n    <div id=\"root\"></div>\n  </body>",
  };
  // Each search starts where the last part ended, so a part that is present but out of order fails
  // as well.
  std::size_t at = 0;
  for (const std::string& part : parts) {
    const auto found = html->find(part, at);
    ASSERT_NE(found, std::string::npos) << part << "\n" << *html;
    at = found + part.size();
  }
  // Every entry decompresses to its recorded size.
  for (const EmbeddedAsset& asset : table) EXPECT_TRUE(decompress_asset(asset).has_value()) << asset.path;
}

TEST(EmbeddedAssets, CorruptDataIsAnErrorNotACrash) {
  const std::string text = "<!doctype html><title>x</title>";
  std::string packed(BrotliEncoderMaxCompressedSize(text.size()), '\0');
  // Used both ways: the buffer's capacity goes in, the compressed length comes back, and packed is
  // then cut to it.
  std::size_t size = packed.size();
  ASSERT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                                    reinterpret_cast<std::uint8_t*>(packed.data())));
  packed.resize(size);
  EmbeddedAsset asset{"/index.html", "text/html", reinterpret_cast<const unsigned char*>(packed.data()), packed.size(),
                      text.size()};
  EXPECT_EQ(decompress_asset(asset).value(), text);

  asset.size = text.size() + 1;  // recorded size disagrees
  EXPECT_FALSE(decompress_asset(asset).has_value());
  // The true size again, so that the changed byte is the one thing wrong below.
  asset.size = text.size();
  std::string broken = packed;
  broken[broken.size() / 2] = static_cast<char>(broken[broken.size() / 2] ^ 0x5a);
  asset.data = reinterpret_cast<const unsigned char*>(broken.data());
  auto result = decompress_asset(asset);
  // A Brotli stream carries no checksum, so a changed byte can still decode to other text of the
  // same length. Either outcome passes, as long as the original text does not come back.
  EXPECT_TRUE(!result.has_value() || *result != text);
}

}  // namespace
}  // namespace vantrel::framework
