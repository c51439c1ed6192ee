#pragma once
// The snapshot zip: one file stored as the single bzip2 entry (ZIP method 12) of a new ZIP.
//
// A file larger than one piece is compressed in pieces on several threads, each piece one bzip2
// block; the blocks are joined bit by bit into one bzip2 stream with its combined CRC, so any
// reader of the method sees a plain single-stream entry. A smaller file goes through libzip.
//
// The pieces of a snapshot end where its pages say (by their content, not their offset), so the
// next snapshot, which differs in a few pages and may have the rest shifted by a page, is cut
// into the same pieces around them; a cache keeps each piece's block by the digest of its bytes
// and only the new pieces are compressed again.
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace steward {

// Input bytes per piece: RLE1 grows a block by at most 5/4, so a piece stays within one
// 900k block of level 9.
inline constexpr size_t kBzip2Piece = 700000;

// One bzip2 stream (level 9) of `data`, made of pieces of `piece` bytes compressed at once on up to
// `threads` threads (0: one a usable core, the pieces made even over them); nullopt when a piece
// does not come out as one block.
std::optional<std::string> JoinedBzip2(std::string_view data, size_t piece = kBzip2Piece, unsigned threads = 0);

// The compressed pieces of the last stream made with it, by the SHA-256 of their bytes.
class Bzip2PieceCache {
 public:
  using Pieces = std::unordered_map<std::string, std::string>;
  Pieces Take();
  void Keep(Pieces pieces);
  size_t Size() const;

 private:
  mutable std::mutex mu_;
  Pieces pieces_;
};

// The agent's cache for its snapshots.
Bzip2PieceCache& SnapshotPieceCache();

// Page-sized units; a piece ends after a unit whose content says so (one in kPieceEndOdds), and
// holds from kMinPageUnits to kMaxPageUnits of them (the last one fewer).
inline constexpr size_t kPageUnit = 4096;
inline constexpr size_t kMinPageUnits = 4;
inline constexpr size_t kMaxPageUnits = 64;
inline constexpr size_t kPieceEndOdds = 16;
std::vector<std::string_view> PagePieces(std::string_view data);

struct PackCount {
  size_t pieces = 0;
  size_t compressed = 0;  // the pieces that were not in the cache
};

// One bzip2 stream (level 9) of `data` cut into PagePieces, the pieces found in `cache` (may be
// null) taken from it and the others compressed on up to `threads` threads (0: one a usable core);
// the cache then holds this stream's pieces. nullopt as JoinedBzip2.
std::optional<std::string> PagedBzip2(std::string_view data, Bzip2PieceCache* cache, unsigned threads = 0,
                                      PackCount* count = nullptr);

// Writes `source` as the entry `entry` of the new ZIP `zipPath` (replaced when it exists), with
// the pieces of `cache` when it is given.
bool WriteBzip2Zip(const std::filesystem::path& zipPath, const std::string& entry, const std::filesystem::path& source,
                   Bzip2PieceCache* cache = nullptr);

}  // namespace steward
