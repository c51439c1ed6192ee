#pragma once
// The snapshot zip: one file stored as the single bzip2 entry (ZIP method 12) of a new ZIP.
//
// A file larger than one piece is compressed in pieces on several threads, each piece one bzip2
// block; the blocks are joined bit by bit into one bzip2 stream with its combined CRC, so any
// reader of the method sees a plain single-stream entry. A smaller file goes through libzip.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace steward {

// Input bytes per piece: RLE1 grows a block by at most 5/4, so a piece stays within one
// 900k block of level 9.
inline constexpr size_t kBzip2Piece = 700000;

// One bzip2 stream (level 9) of `data`, made of pieces of `piece` bytes compressed at once on up to
// `threads` threads (0: one a usable core, the pieces made even over them); nullopt when a piece
// does not come out as one block.
std::optional<std::string> JoinedBzip2(std::string_view data, size_t piece = kBzip2Piece, unsigned threads = 0);

// Writes `source` as the entry `entry` of the new ZIP `zipPath` (replaced when it exists).
bool WriteBzip2Zip(const std::filesystem::path& zipPath, const std::string& entry,
                   const std::filesystem::path& source);

}  // namespace steward
