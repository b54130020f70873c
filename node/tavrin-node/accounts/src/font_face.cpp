// The fonts of the report: the Inter files assembled into the program, read with FreeType.
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_ADVANCES_H
#include FT_TRUETYPE_TABLES_H

#include <climits>

#include "tavrin/accounts/report_writer.hpp"

// Defined by the generated inter_fonts.c.
extern "C" {
// These bytes last as long as the program, so the spans made from them below can be kept without a
// copy.
extern const std::uint8_t tavrin_inter_regular[];
extern const std::uint64_t tavrin_inter_regular_size;
extern const std::uint8_t tavrin_inter_semibold[];
extern const std::uint64_t tavrin_inter_semibold_size;
}

namespace tavrin::accounts {
namespace {

// Frees FreeType on each way out of parse, the early failures included.
struct Library {
  FT_Library library = nullptr;
  ~Library() {
    if (library) FT_Done_FreeType(library);  // with every face it opened
  }
};

constexpr std::size_t kMaxGlyphs = 65'536;  // glyph ids are 16-bit

}  // namespace

std::span<const std::uint8_t> inter_font_file(FontStyle style) {
  if (style == FontStyle::SemiBold) return {tavrin_inter_semibold, tavrin_inter_semibold_size};
  return {tavrin_inter_regular, tavrin_inter_regular_size};
}

// Copies the character map and the measures out of FreeType, so the result needs no open face
// afterwards. Each failure gives the same Corrupt error.
Result<FontFace> FontFace::parse(std::span<const std::uint8_t> data) {
  auto not_a_font = [] { return fail(ErrorKind::Corrupt, "Inter is a font"); };
  // FreeType takes the length as a signed long, so a larger size could not be passed.
  if (data.empty() || data.size() > static_cast<std::size_t>(LONG_MAX)) return not_a_font();
  Library lib;
  if (FT_Init_FreeType(&lib.library) != 0) return not_a_font();
  FT_Face face = nullptr;
  if (FT_New_Memory_Face(lib.library, data.data(), static_cast<FT_Long>(data.size()), 0, &face) !=
      0)
    return not_a_font();
  // The writer divides by units_per_EM, so it must not be 0. The limit on glyphs lets each id fit
  // 16 bits, and the Unicode charmap makes the loop below yield Unicode characters.
  if (!FT_IS_SCALABLE(face) || face->units_per_EM == 0 || face->num_glyphs <= 0 ||
      static_cast<std::size_t>(face->num_glyphs) > kMaxGlyphs ||
      FT_Select_Charmap(face, FT_ENCODING_UNICODE) != 0)
    return not_a_font();

  FontFace out;
  out.units_per_em = face->units_per_EM;
  FT_UInt index = 0;
  // FreeType reports the end of the charmap with glyph index 0.
  for (FT_ULong c = FT_Get_First_Char(face, &index); index != 0;
       c = FT_Get_Next_Char(face, c, &index))
    if (c <= 0x10FFFF)
      out.glyphs.emplace(static_cast<char32_t>(c), static_cast<std::uint16_t>(index));
  out.advances.resize(static_cast<std::size_t>(face->num_glyphs));
  for (std::size_t g = 0; g < out.advances.size(); ++g) {
    FT_Fixed advance = 0;  // in font units with FT_LOAD_NO_SCALE
    // A glyph whose advance cannot be read counts as 0 wide instead of failing the font.
    if (FT_Get_Advance(face, static_cast<FT_UInt>(g), FT_LOAD_NO_SCALE, &advance) != 0) advance = 0;
    out.advances[g] = static_cast<int>(advance);
  }
  out.bbox[0] = static_cast<int>(face->bbox.xMin);
  out.bbox[1] = static_cast<int>(face->bbox.yMin);
  out.bbox[2] = static_cast<int>(face->bbox.xMax);
  out.bbox[3] = static_cast<int>(face->bbox.yMax);
  out.ascender = face->ascender;
  out.descender = face->descender;
  const auto* os2 = static_cast<const TT_OS2*>(FT_Get_Sfnt_Table(face, FT_SFNT_OS2));
  // The capital height exists from version 2 of the OS/2 table, and FreeType marks a missing table
  // with 0xFFFF. Without it cap_height stays empty and the writer puts 700.
  if (os2 && os2->version >= 2 && os2->version != 0xFFFF) out.cap_height = os2->sCapHeight;
  return out;
}

}  // namespace tavrin::accounts
