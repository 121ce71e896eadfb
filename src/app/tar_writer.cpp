/*
 * Writes a tar stream piece by piece into a sink. A new header first closes the entry before it,
 * then goes out as one 512-byte block, preceded by a pax header and records when a value does not
 * fit. Content passes straight through while dataLeft_ counts down to zero, and the next header or
 * Close fails if it has not got there. Block and record padding are both worked out from written_,
 * the count of bytes the sink accepted.
 */
#include "app/tar_writer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

namespace kivo::app {
namespace {

constexpr size_t kBlock = 512;
constexpr size_t kRecord = 20 * kBlock;  // what tar readers and writers block by

struct HeaderField {
  size_t offset, width;
};
constexpr HeaderField kName{0, 100}, kMode{100, 8}, kUID{108, 8}, kGID{116, 8}, kSize{124, 12}, kMTime{136, 12},
    kChecksum{148, 8}, kLinkName{157, 100};
constexpr size_t kTypeFlag = 156, kMagic = 257;

// value in octal filling the field but its last byte (a NUL); false when it does not fit.
bool putOctal(std::string& block, HeaderField f, uint64_t value) {
  char digits[32];
  int n = std::snprintf(digits, sizeof digits, "%0*llo", static_cast<int>(f.width - 1),
                        static_cast<unsigned long long>(value));
  // An 8-byte field takes seven digits, so 2097151 (7777777 octal) fits, while 2097152 needs eight
  // and leaves the block untouched.
  if (n < 0 || static_cast<size_t>(n) > f.width - 1) return false;
  block.replace(f.offset, f.width - 1, digits, f.width - 1);
  return true;
}

// text cut to the field; false when it had to be cut.
bool putText(std::string& block, HeaderField f, std::string_view text) {
  const size_t n = std::min(text.size(), f.width);
  // Text of exactly the field's width fills it with no closing NUL; shorter text is ended by the
  // zeros the block starts with.
  block.replace(f.offset, n, text.data(), n);
  return text.size() <= f.width;
}

// "<length> key=value\n", the length counting itself.
std::string paxRecord(std::string_view key, std::string_view value) {
  const size_t rest = key.size() + value.size() + 3;  // " ", "=" and "\n"
  size_t len = rest + 1;
  // The length's own digits add to the length, so it is recomputed until it settles. For "path"
  // with a 101-byte value, rest is 108: len goes from 109 to 111, and 108 + 3 is 111 again.
  for (;;) {
    const size_t next = rest + std::to_string(len).size();
    if (next == len) break;
    len = next;
  }
  std::string out = std::to_string(len);
  out += ' ';
  out += key;
  out += '=';
  out += value;
  out += '\n';
  return out;
}

std::string headerBlock(std::string_view name, char type, mode_t perm, uint64_t uid, uint64_t gid, int64_t size,
                        int64_t mtime, std::string_view link, std::string& pax) {
  std::string block(kBlock, '\0');
  if (!putText(block, kName, name)) pax += paxRecord("path", name);
  // Twelve bits take at most four octal digits, so this cannot fail and the result is not checked.
  putOctal(block, kMode, perm & 07777);
  if (!putOctal(block, kUID, uid)) {
    // The failed call wrote nothing, so the field gets a valid zero and the pax record carries the
    // real number.
    putOctal(block, kUID, 0);
    pax += paxRecord("uid", std::to_string(uid));
  }
  if (!putOctal(block, kGID, gid)) {
    putOctal(block, kGID, 0);
    pax += paxRecord("gid", std::to_string(gid));
  }
  if (!putOctal(block, kSize, static_cast<uint64_t>(size))) {
    putOctal(block, kSize, 0);
    pax += paxRecord("size", std::to_string(size));
  }
  if (mtime < 0 || !putOctal(block, kMTime, static_cast<uint64_t>(mtime))) {
    putOctal(block, kMTime, 0);
    pax += paxRecord("mtime", std::to_string(mtime));
  }
  block[kTypeFlag] = type;
  if (!putText(block, kLinkName, link)) pax += paxRecord("linkpath", link);
  // The literal is in two parts so that the NUL and the digits "00" are not read as one octal
  // escape; the explicit length carries the NUL along.
  block.replace(kMagic, 8, "ustar\0" "00", 8);
  // The checksum is taken with its own field as blanks.
  block.replace(kChecksum.offset, kChecksum.width, kChecksum.width, ' ');
  unsigned sum = 0;
  for (unsigned char c : block) sum += c;
  char digits[8];
  // The sum is at most 512 * 255 = 130560, or 377000 octal, so six digits are always enough. A NUL
  // follows them, and the field's last byte stays blank.
  std::snprintf(digits, sizeof digits, "%06o", sum & 0777777);
  block.replace(kChecksum.offset, 6, digits, 6);
  block[kChecksum.offset + 6] = '\0';
  return block;
}

}  // namespace

TarWriter::TarWriter(Sink sink) : sink_(std::move(sink)) {}

Error TarWriter::emit(std::string_view bytes) {
  if (bytes.empty()) return Error();
  // Bytes count only once the sink has taken them.
  if (Error err = sink_(bytes)) return err;
  written_ += bytes.size();
  return Error();
}

Error TarWriter::endEntry() {
  if (dataLeft_ != 0) {
    return Error::New("tar: " + std::to_string(dataLeft_) + " of " + std::to_string(dataSize_) +
                      " content bytes missing");
  }
  // 700 bytes written leave 188 in the last block, so 324 zeros follow; the outer modulo turns a
  // full 512 into none. Before the first entry nothing is due.
  const size_t pad = (kBlock - written_ % kBlock) % kBlock;
  return emit(std::string(pad, '\0'));
}

Error TarWriter::WriteHeader(const Header& h) {
  if (Error err = endEntry()) return err;
  const int64_t size = h.Kind == Type::File ? h.Size : 0;
  if (size < 0) return Error::New("tar: negative size for " + h.Name);
  std::string pax;
  std::string block =
      headerBlock(h.Name, static_cast<char>(h.Kind), h.Perm, h.UID, h.GID, size, h.MTime, h.LinkTarget, pax);
  if (!pax.empty()) {
    // The extended header goes first and names what its records replace.
    std::string ignored;
    // The size given here is the records' length without padding, so this block must be built
    // before pax is filled up below.
    std::string paxBlock = headerBlock(("PaxHeader/" + h.Name).substr(0, kName.width), 'x', 0644, 0, 0,
                                       static_cast<int64_t>(pax.size()), h.MTime < 0 ? 0 : h.MTime, "", ignored);
    if (Error err = emit(paxBlock)) return err;
    pax.append((kBlock - pax.size() % kBlock) % kBlock, '\0');
    if (Error err = emit(pax)) return err;
  }
  if (Error err = emit(block)) return err;
  // Set only after the header went out. Links and folders get 0, so any content offered for them
  // is refused.
  dataLeft_ = dataSize_ = size;
  return Error();
}

Error TarWriter::WriteData(std::string_view bytes) {
  if (static_cast<int64_t>(bytes.size()) > dataLeft_) return Error::New("tar: content past the entry's size");
  if (Error err = emit(bytes)) return err;
  dataLeft_ -= static_cast<int64_t>(bytes.size());
  return Error();
}

Error TarWriter::Close() {
  if (Error err = endEntry()) return err;
  std::string end(2 * kBlock, '\0');
  // With 1024 bytes written, the two end blocks make 2048 and another 8192 zeros complete the
  // 10240-byte record.
  end.append((kRecord - (written_ + end.size()) % kRecord) % kRecord, '\0');
  return emit(end);
}

}  // namespace kivo::app
