/*
 * Loads one face of a font, from memory or from a mapped file, and turns its glyph indices into
 * bitmaps. Both loading routes fill a shared Face and end in adopt, which builds the HarfBuzz
 * objects and a first rasteriser; share keeps the Face and opens another rasteriser. A glyph
 * request tries the Font's own cache, then the Face's cache under its mutex, and draws only when
 * both miss. The FreeType objects and the own cache have no lock, so one Font must stay on one
 * thread at a time.
 */
#include "render/font.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include <hb-ot.h>
#include <hb.h>
#include <stb/stb_image_resize.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <optional>
#include <tuple>

#include "render/image.hpp"
#include "util/file_ops.hpp"

namespace wrenlet {

// What every Font of one face shares: the bytes and HarfBuzz's face (safe to use from several
// threads).
struct Font::Face {
    std::string bytes;                    // read into memory, or
    std::optional<fs::MappedFile> mapped;  // mapped from the file
    // Views whichever of the two above holds the file. HarfBuzz's blob and each FreeType face read
    // through it without copying, so the bytes must stay put for the life of the Face.
    std::string_view data;
    unsigned index = 0;
    hb_blob_t* blob = nullptr;
    hb_face_t* shaping = nullptr;
    bool png_glyphs = false;  // colour glyphs are PNG strikes (CBDT, sbix)

    // Glyphs drawn by any Font of this face, so that the next popup (another thread, another
    // Font) finds them ready. Cleared when it grows past its cap.
    static constexpr std::size_t glyph_bytes_cap = 2u << 20;
    // Guards glyphs and glyph_bytes. These are mutable because Fonts hold the Face as const.
    mutable std::mutex glyph_mutex;
    mutable std::map<std::tuple<unsigned, float, int>, std::shared_ptr<const Font::Glyph>> glyphs;
    mutable std::size_t glyph_bytes = 0;

    // The body runs before the members go, so the bytes are still there while HarfBuzz lets go of
    // them. Both calls accept null, which is what a Face refused early in adopt has.
    ~Face() {
        hb_face_destroy(shaping);
        hb_blob_destroy(blob);
    }
};

// One thread's FreeType library and face, and HarfBuzz's font object.
struct Font::Rasteriser {
    FT_Library library = nullptr;
    FT_Face face = nullptr;
    hb_font_t* shaping = nullptr;

    // FT_Done_FreeType also frees the faces opened from the library, so the face has to be
    // released first.
    ~Rasteriser() {
        hb_font_destroy(shaping);
        if (face) FT_Done_Face(face);
        if (library) FT_Done_FreeType(library);
    }
};

namespace {

Result<std::unique_ptr<Font::Rasteriser>> open_rasteriser(std::string_view bytes, unsigned index, hb_face_t* shaping);

}  // namespace

Font::Font() = default;
Font::Font(std::shared_ptr<const Face> face, std::unique_ptr<Rasteriser> rasteriser)
    : face_(std::move(face)), rasteriser_(std::move(rasteriser)) {}
Font::Font(Font&&) noexcept = default;
Font& Font::operator=(Font&&) noexcept = default;
Font::~Font() = default;

namespace {

Result<Font> adopt(std::shared_ptr<Font::Face> face);

}  // namespace

Result<Font> Font::parse(std::string bytes, unsigned index) {
    auto face = std::make_shared<Face>();
    face->bytes = std::move(bytes);
    // Taken after the move: a short string keeps its characters inside the object, so a view of
    // the parameter would not follow them.
    face->data = face->bytes;
    face->index = index;
    return adopt(std::move(face));
}

Result<Font> Font::open(const std::filesystem::path& file, unsigned index) {
    // Mapped rather than read: a CJK collection is tens of megabytes of which a title needs a few
    // glyphs.
    auto mapped = fs::MappedFile::open(file);
    if (!mapped) return fail(mapped.error());
    auto face = std::make_shared<Face>();
    face->mapped = std::move(*mapped);
    face->data = face->mapped->bytes();
    face->index = index;
    return adopt(std::move(face));
}

namespace {

Result<Font> adopt(std::shared_ptr<Font::Face> face) {
    // An sfnt header is 12 bytes long, so shorter input, empty included, is refused before
    // HarfBuzz sees it.
    if (face->data.size() < 12) return fail("not a font");
    // With no destroy callback the blob only borrows the bytes; the Face owns them.
    face->blob = hb_blob_create(face->data.data(), static_cast<unsigned>(face->data.size()), HB_MEMORY_MODE_READONLY,
                                nullptr, nullptr);
    face->shaping = hb_face_create(face->blob, face->index);
    face->png_glyphs = hb_ot_color_has_png(face->shaping);
    auto rasteriser = open_rasteriser(face->data, face->index, face->shaping);
    if (!rasteriser) return fail(rasteriser.error());
    return Font(std::move(face), std::move(*rasteriser));
}

}  // namespace

Font Font::share() const {
    Font font;
    font.face_ = face_;
    // The face parsed once already: a failure here is out of memory.
    if (auto rasteriser = open_rasteriser(face_->data, face_->index, face_->shaping)) {
        font.rasteriser_ = std::move(*rasteriser);
    }
    // If the rasteriser could not be opened the Font is still returned: covers then answers false,
    // ascent gives 0 and shaping_font gives null.
    return font;
}

namespace {

Result<std::unique_ptr<Font::Rasteriser>> open_rasteriser(std::string_view bytes, unsigned index, hb_face_t* shaping) {
    auto r = std::make_unique<Font::Rasteriser>();
    if (FT_Init_FreeType(&r->library) != 0) return fail("the font library could not start");
    if (FT_New_Memory_Face(r->library, reinterpret_cast<const FT_Byte*>(bytes.data()),
                           static_cast<FT_Long>(bytes.size()), static_cast<FT_Long>(index), &r->face) != 0) {
        // Keeps the destructor from calling FT_Done_Face on a face that was not opened.
        r->face = nullptr;
        return fail("not a usable font");
    }
    // HarfBuzz hands back an empty face, not null, for data it cannot read, so a glyph count of
    // zero is the sign of failure.
    if (hb_face_get_glyph_count(shaping) == 0) return fail("not a usable font");
    r->shaping = hb_font_create(shaping);  // at the face's own units; callers scale
    return r;
}

// A PNG colour glyph decoded and scaled to its box at the size asked for.
void png_glyph(hb_font_t* shaping, unsigned index, float scale, Font::Glyph& g) {
    // Each early return below leaves g at zero size, which glyph() takes as the cue to try the
    // outline instead.
    hb_glyph_extents_t extents{};
    if (!hb_font_get_glyph_extents(shaping, index, &extents)) return;
    hb_blob_t* png = hb_ot_color_glyph_reference_png(shaping, index);
    unsigned length = 0;
    const char* data = hb_blob_get_data(png, &length);
    auto image = decode_image(std::string_view(data ? data : "", length));
    hb_blob_destroy(png);
    if (!image || image->width <= 0 || image->height <= 0) return;
    const int width = std::max(1, static_cast<int>(std::lround(static_cast<float>(extents.width) * scale)));
    // HarfBuzz's y axis points up and its box height runs down from the top, hence the minus: a
    // height of -1200 at scale 0.02 gives 24 rows. The floor of 1 keeps a tiny glyph from
    // vanishing.
    const int height = std::max(1, static_cast<int>(std::lround(static_cast<float>(-extents.height) * scale)));
    std::vector<std::uint8_t> scaled(static_cast<std::size_t>(width) * height * 4);
    // Channel 3 is named as alpha, without the premultiplied flag, so colours are weighted by
    // alpha while filtering and transparent pixels do not bleed into the edges.
    if (!stbir_resize_uint8_generic(image->pixels.data(), image->width, image->height, image->width * 4, scaled.data(),
                                    width, height, width * 4, 4, 3, 0, STBIR_EDGE_CLAMP, STBIR_FILTER_TRIANGLE,
                                    STBIR_COLORSPACE_LINEAR, nullptr)) {
        return;
    }
    g.width = width;
    g.height = height;
    g.left = static_cast<int>(std::lround(static_cast<float>(extents.x_bearing) * scale));
    g.top = -static_cast<int>(std::lround(static_cast<float>(extents.y_bearing) * scale));
    g.rgba = std::move(scaled);
}

void outline_glyph(FT_Face face, unsigned index, float size, int quarter, Font::Glyph& g) {
    // FreeType takes sizes in 1/64 point, and at 72 dpi a point is a pixel: 13.5 becomes 864. A
    // width of 0 means the same as the height.
    if (FT_Set_Char_Size(face, 0, static_cast<FT_F26Dot6>(std::lround(size * 64.0f)), 72, 72) != 0) return;
    if (FT_Load_Glyph(face, index, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP | FT_LOAD_COLOR) != 0) return;
    if (quarter != 0 && face->glyph->format == FT_GLYPH_FORMAT_OUTLINE) {
        // Outline coordinates are in 1/64 pixel, so a step is 16 units: quarter 3 moves the glyph
        // by 48, or 0.75 pixel. It must happen before rendering, while there is still an outline
        // to move.
        FT_Outline_Translate(&face->glyph->outline, quarter * (64 / Font::subpixel_steps), 0);
    }
    if (FT_Render_Glyph(face->glyph, FT_RENDER_MODE_NORMAL) != 0) return;
    const FT_Bitmap& bitmap = face->glyph->bitmap;
    g.width = static_cast<int>(bitmap.width);
    g.height = static_cast<int>(bitmap.rows);
    g.left = face->glyph->bitmap_left;
    g.top = -face->glyph->bitmap_top;
    const std::size_t pixels = static_cast<std::size_t>(g.width) * g.height;
    if (bitmap.pixel_mode == FT_PIXEL_MODE_BGRA) {
        g.rgba.resize(pixels * 4);
        for (int y = 0; y < g.height; ++y) {
            // The pitch is the byte step between rows and can differ from the row's own width, so
            // rows are found through it and stored without gaps.
            const unsigned char* row = bitmap.buffer + static_cast<std::ptrdiff_t>(y) * bitmap.pitch;
            for (int x = 0; x < g.width; ++x) {
                const unsigned char* bgra = row + x * 4;
                std::uint8_t* out = g.rgba.data() + (static_cast<std::size_t>(y) * g.width + x) * 4;
                // Dividing by alpha, rounded to nearest, undoes the premultiplying: 64 at alpha
                // 128 gives (16320 + 64) / 128 = 128. Alpha 0 gives 0 instead of a division by
                // zero.
                const unsigned a = bgra[3];
                // FreeType's colour bitmaps are premultiplied.
                const auto straight = [a](unsigned c) { return static_cast<std::uint8_t>(a ? std::min(255u, (c * 255 + a / 2) / a) : 0); };
                out[0] = straight(bgra[2]);
                out[1] = straight(bgra[1]);
                out[2] = straight(bgra[0]);
                out[3] = static_cast<std::uint8_t>(a);
            }
        }
    } else if (bitmap.pixel_mode == FT_PIXEL_MODE_GRAY) {
        g.coverage.resize(pixels);
        for (int y = 0; y < g.height; ++y) {
            const unsigned char* row = bitmap.buffer + static_cast<std::ptrdiff_t>(y) * bitmap.pitch;
            std::copy(row, row + g.width, g.coverage.data() + static_cast<std::size_t>(y) * g.width);
        }
    } else {
        // Clears the size and position set above, so that no glyph claims pixels it does not
        // carry.
        g = Font::Glyph{};
    }
}

}  // namespace

bool Font::covers(char32_t c) const {
    hb_codepoint_t glyph = 0;
    // Glyph 0 is the "missing character" box, so a mapping to it does not count.
    return rasteriser_ && hb_font_get_nominal_glyph(rasteriser_->shaping, c, &glyph) && glyph != 0;
}

std::vector<std::pair<char32_t, char32_t>> Font::coverage() const {
    std::vector<std::pair<char32_t, char32_t>> ranges;
    hb_set_t* set = hb_set_create();
    hb_face_collect_unicodes(face_->shaping, set);
    // The invalid value tells HarfBuzz to start from the first range; each call then moves both
    // ends on.
    hb_codepoint_t first = HB_SET_VALUE_INVALID, last = HB_SET_VALUE_INVALID;
    while (hb_set_next_range(set, &first, &last)) ranges.emplace_back(first, last);
    hb_set_destroy(set);
    return ranges;
}

float Font::scale(float size) const {
    const unsigned units = hb_face_get_upem(face_->shaping);
    // With 2048 units per em, size 16 gives 0.0078125 pixels per unit.
    return size / static_cast<float>(units ? units : 1000);
}

float Font::ascent(float size) const {
    hb_font_extents_t extents{};
    if (rasteriser_) hb_font_get_h_extents(rasteriser_->shaping, &extents);
    return static_cast<float>(extents.ascender) * scale(size);
}

hb_font_t* Font::shaping_font() const { return rasteriser_ ? rasteriser_->shaping : nullptr; }

// The reference stays good across later calls, as nothing here removes entries from cache_.
const Font::Glyph& Font::glyph(unsigned index, float size, int quarter) const {
    // Colour glyphs (layered or bitmap) are not moved: one position each.
    if (face_->png_glyphs || (rasteriser_ && FT_HAS_COLOR(rasteriser_->face))) quarter = 0;
    // Made after quarter is settled, so a colour glyph asked for at four positions is drawn and
    // stored once.
    const auto key = std::make_tuple(index, size, quarter);
    if (auto found = cache_.find(key); found != cache_.end()) return *found->second;
    {
        std::lock_guard lock(face_->glyph_mutex);
        if (auto shared = face_->glyphs.find(key); shared != face_->glyphs.end()) {
            // Sharing ownership keeps the glyph alive here when the face's cache is cleared.
            return *cache_.emplace(key, shared->second).first->second;
        }
    }
    // Drawn without the lock, so other threads need not wait. Two may draw the same glyph at once;
    // the first to store it wins below.
    auto g = std::make_shared<Glyph>();
    if (rasteriser_) {
        if (face_->png_glyphs) png_glyph(rasteriser_->shaping, index, scale(size), *g);
        // A face with PNG strikes may lack one for this glyph, or it may not decode; the outline
        // then stands in.
        if (g->width == 0 && g->height == 0) outline_glyph(rasteriser_->face, index, size, quarter, *g);
    }
    {
        std::lock_guard lock(face_->glyph_mutex);
        const std::size_t bytes = sizeof(Glyph) + g->coverage.size() + g->rgba.size();
        // Everything goes at once, with no order of age. A glyph bigger than the cap by itself is
        // still stored, after the clearing.
        if (face_->glyph_bytes + bytes > Face::glyph_bytes_cap) {
            face_->glyphs.clear();
            face_->glyph_bytes = 0;
        }
        // Counted only when inserted, so a glyph drawn twice is not added to the total twice.
        if (face_->glyphs.emplace(key, g).second) face_->glyph_bytes += bytes;
    }
    return *cache_.emplace(key, std::move(g)).first->second;
}

}  // namespace wrenlet
