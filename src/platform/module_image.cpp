/*
 * Checks an ELF module's file against its own size before the loader maps it, reading bytes only
 * through the caller's reader. inspect_module_image first matches the identification to this
 * machine's class, byte order and version, returning a non-native image without error on any
 * mismatch; then it bounds the ELF header, the program header table and each segment, the section
 * header table and each section, failing at the first part outside the file; last it scans note
 * segments, within a byte budget, for the stamp.
 */
#include "platform/module_image.h"

#include <elf.h>
#include <link.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/loadable_module.h"

namespace marrowby::platform {

namespace {

using Header = ElfW(Ehdr);
using ProgramHeader = ElfW(Phdr);
using SectionHeader = ElfW(Shdr);
using NoteHeader = ElfW(Nhdr);

constexpr unsigned char kNativeClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
constexpr unsigned char kNativeData = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;

// Note segments are searched for the stamp up to this many bytes in all, and
// no more than the file holds: a module's notes take a few hundred, and a
// file claiming thousands of note segments as large as itself must not make
// the checks read it thousands of times.
constexpr std::uint64_t kMaxNoteBytes = 1 << 20;

// Whether `length` bytes from `offset` on lie inside a file of `size` bytes;
// written so that no sum can wrap around.
bool inside(std::uint64_t offset, std::uint64_t length, std::uint64_t size) {
  // The subtraction runs only once offset <= size, so it cannot wrap: offset 108424 in a
  // 65536-byte file fails at once, whatever the length.
  return offset <= size && length <= size - offset;
}

// Whether a table of `count` entries of `entry_size` bytes from `offset` on
// lies inside the file, without forming the product.
bool table_inside(std::uint64_t offset, std::uint64_t count, std::uint64_t entry_size, std::uint64_t size) {
  // Dividing the room left by the entry size replaces the product: 100 bytes left hold 100 / 64 =
  // 1 header of 64. Callers pass only sizeof values, so entry_size is never 0.
  return offset <= size && (count == 0 || count <= (size - offset) / entry_size);
}

std::string bytes_at(std::uint64_t length, std::uint64_t offset) {
  return std::to_string(length) + " bytes at offset " + std::to_string(offset);
}

std::string headers_at(std::uint64_t count, std::uint64_t entry_size, std::uint64_t offset) {
  return std::to_string(count) + (count == 1 ? " header of " : " headers of ") + std::to_string(entry_size) +
         " bytes at offset " + std::to_string(offset);
}

std::string outside(const std::string& part, std::uint64_t size) {
  return "its " + part + " lies outside the file (" + std::to_string(size) + " bytes)";
}

// Types not listed print in hexadecimal, which fits the 16-byte buffer for any 32-bit value.
std::string segment_kind(std::uint32_t type) {
  switch (type) {
    case PT_NULL: return "NULL";
    case PT_LOAD: return "LOAD";
    case PT_DYNAMIC: return "DYNAMIC";
    case PT_INTERP: return "INTERP";
    case PT_NOTE: return "NOTE";
    case PT_SHLIB: return "SHLIB";
    case PT_PHDR: return "PHDR";
    case PT_TLS: return "TLS";
    case PT_GNU_EH_FRAME: return "GNU_EH_FRAME";
    case PT_GNU_STACK: return "GNU_STACK";
    case PT_GNU_RELRO: return "GNU_RELRO";
    case PT_GNU_PROPERTY: return "GNU_PROPERTY";
    default: {
      char text[16];
      std::snprintf(text, sizeof text, "0x%x", type);
      return text;
    }
  }
}

// Reads raw bytes into native structures, which holds only because the identification matched this
// machine's class and byte order; an empty vector is never handed to the reader.
template <class T>
bool read_into(const ModuleImageReader& read, std::uint64_t offset, std::vector<T>& out) {
  if (out.empty()) return true;
  return read(offset, std::span<char>(reinterpret_cast<char*>(out.data()), out.size() * sizeof(T)));
}

template <class T>
bool read_into(const ModuleImageReader& read, std::uint64_t offset, T& out) {
  return read(offset, std::span<char>(reinterpret_cast<char*>(&out), sizeof out));
}

// The stamp among the notes of one note segment, whose entries are padded to
// `align` bytes.
std::optional<std::string> stamp_in(const std::vector<char>& notes, std::uint64_t align) {
  // Each entry is a header, the owner name padded to `align`, then the text padded likewise; the
  // walk stops at the first entry that does not fit. The stamp macro stores "abc" as 4 bytes with
  // its NUL, which is stripped to "abc".
  const auto padded = [align](std::uint64_t n) { return (n + align - 1) / align * align; };
  std::uint64_t at = 0;
  while (notes.size() - at >= sizeof(NoteHeader)) {
    NoteHeader note;
    std::memcpy(&note, notes.data() + at, sizeof note);
    // Both sizes are 32-bit: none of these sums can wrap around.
    const std::uint64_t name_at = at + sizeof note;
    const std::uint64_t text_at = name_at + padded(note.n_namesz);
    if (text_at > notes.size() || note.n_descsz > notes.size() - text_at) break;
    if (note.n_type == kModuleStampType && note.n_namesz == sizeof(kModuleStampOwner) &&
        std::memcmp(notes.data() + name_at, kModuleStampOwner, sizeof(kModuleStampOwner)) == 0) {
      std::string text(notes.data() + text_at, note.n_descsz);
      while (!text.empty() && text.back() == '\0') text.pop_back();
      return text;
    }
    at = text_at + padded(note.n_descsz);
    // Keeping at <= size keeps the loop's subtraction from wrapping.
    if (at > notes.size()) break;
  }
  return std::nullopt;
}

}  // namespace

Result<ModuleImage> inspect_module_image(std::uint64_t size, const ModuleImageReader& read) {
  ModuleImage image;
  unsigned char ident[EI_NIDENT];
  // A file shorter than the 16-byte identification, or of another kind, gives a non-native image
  // and no error, leaving it to the loader.
  if (size < sizeof ident) return image;
  if (!read(0, std::span<char>(reinterpret_cast<char*>(ident), sizeof ident))) {
    return fail(std::string("its ELF identification cannot be read"));
  }
  if (std::memcmp(ident, ELFMAG, SELFMAG) != 0 || ident[EI_CLASS] != kNativeClass || ident[EI_DATA] != kNativeData ||
      ident[EI_VERSION] != EV_CURRENT) {
    return image;
  }

  if (!inside(0, sizeof(Header), size)) return fail(outside("ELF header (" + bytes_at(sizeof(Header), 0) + ")", size));
  Header header;
  if (!read_into(read, 0, header)) return fail(std::string("its ELF header cannot be read"));

  std::vector<ProgramHeader> segments;
  if (header.e_phnum > 0) {
    // Entries are read straight into native structures, so a table of another entry size is
    // refused rather than misread.
    if (header.e_phentsize != sizeof(ProgramHeader)) {
      return fail("its program headers are " + std::to_string(header.e_phentsize) + " bytes each, not " +
                  std::to_string(sizeof(ProgramHeader)));
    }
    if (!table_inside(header.e_phoff, header.e_phnum, sizeof(ProgramHeader), size)) {
      return fail(outside(
          "program header table (" + headers_at(header.e_phnum, sizeof(ProgramHeader), header.e_phoff) + ")", size));
    }
    segments.resize(header.e_phnum);
    if (!read_into(read, header.e_phoff, segments)) return fail(std::string("its program header table cannot be read"));
    for (std::size_t i = 0; i < segments.size(); ++i) {
      const ProgramHeader& segment = segments[i];
      // Segments with no file bytes, such as GNU_STACK, need no room in the file.
      if (segment.p_filesz == 0 || inside(segment.p_offset, segment.p_filesz, size)) continue;
      return fail(outside(segment_kind(segment.p_type) + " segment (program header " + std::to_string(i) + ": " +
                              bytes_at(segment.p_filesz, segment.p_offset) + ")",
                          size));
    }
  }

  // Checked when either the offset or the count is set, so an offset with a count of 0 reaches the
  // extended count below.
  if (header.e_shoff != 0 || header.e_shnum != 0) {
    if (header.e_shentsize != sizeof(SectionHeader)) {
      return fail("its section headers are " + std::to_string(header.e_shentsize) + " bytes each, not " +
                  std::to_string(sizeof(SectionHeader)));
    }
    std::uint64_t count = header.e_shnum;
    if (count == 0) {
      // More sections than the header's field holds: the first section
      // header's size says how many there are.
      if (!table_inside(header.e_shoff, 1, sizeof(SectionHeader), size)) {
        return fail(
            outside("section header table (" + headers_at(1, sizeof(SectionHeader), header.e_shoff) + ")", size));
      }
      SectionHeader first;
      if (!read_into(read, header.e_shoff, first)) return fail(std::string("its section header table cannot be read"));
      count = first.sh_size;
    }
    if (!table_inside(header.e_shoff, count, sizeof(SectionHeader), size)) {
      return fail(
          outside("section header table (" + headers_at(count, sizeof(SectionHeader), header.e_shoff) + ")", size));
    }
    std::vector<SectionHeader> sections(count);
    if (!read_into(read, header.e_shoff, sections)) return fail(std::string("its section header table cannot be read"));
    for (std::size_t i = 0; i < sections.size(); ++i) {
      const SectionHeader& section = sections[i];
      // SHT_NOBITS sections take memory but no file bytes, so their offsets are not checked.
      if (section.sh_type == SHT_NOBITS || section.sh_size == 0 || inside(section.sh_offset, section.sh_size, size)) {
        continue;
      }
      return fail(
          outside("section " + std::to_string(i) + " (" + bytes_at(section.sh_size, section.sh_offset) + ")", size));
    }
  }

  // A note segment larger than the budget left ends the search with no stamp; segments without the
  // stamp let the loop go on.
  const std::uint64_t note_budget = std::min(kMaxNoteBytes, size);
  std::uint64_t note_bytes = 0;
  for (const ProgramHeader& segment : segments) {
    if (segment.p_type != PT_NOTE || segment.p_filesz == 0) continue;
    if (segment.p_filesz > note_budget - note_bytes) break;
    note_bytes += segment.p_filesz;
    std::vector<char> notes(segment.p_filesz);
    if (!read_into(read, segment.p_offset, notes)) return fail(std::string("its NOTE segment cannot be read"));
    // An alignment of 8 selects 8-byte padding; every other value, 0 and 1 included, pads to 4.
    image.stamp = stamp_in(notes, segment.p_align == 8 ? 8 : 4);
    if (image.stamp) break;
  }
  // Set only here, after every check has passed.
  image.native = true;
  return image;
}

}  // namespace marrowby::platform
