// A connected pair of stream sockets whose writing end delivers a list of
// pieces to the reading end one at a time: a piece goes out only once the
// reader has taken every byte before it (or after a short bound), so each
// read of the code under test sees at most one piece. After the last piece
// the writing end is shut, so the reader meets the end of the stream at once
// instead of waiting out an idle budget.
//
// This header includes no system socket header: the fuzz targets include the
// platform layer, whose Winsock names would clash.
#ifndef QX_FUZZ_SUPPORT_PIECE_FEEDER_H
#define QX_FUZZ_SUPPORT_PIECE_FEEDER_H

#include <atomic>
#include <string>
#include <thread>
#include <vector>

class PIECE_FEEDER {
 public:
  // Makes the socket pair; ok() is false when that failed.
  PIECE_FEEDER();
  // Stops the writer and closes both ends.
  ~PIECE_FEEDER();
  PIECE_FEEDER(const PIECE_FEEDER&) = delete;
  PIECE_FEEDER& operator=(const PIECE_FEEDER&) = delete;

  bool ok() const { return reader_ != -1 && writer_ != -1; }
  // The end the code under test reads from; it stays open (and owned by the
  // feeder) until the feeder is destroyed, so the reader must not close it.
  int reader() const { return reader_; }

  // Starts delivering `pieces` in order; returns at once. Call once.
  void start(const std::vector<std::string>& pieces);
  // The reader is done: the writer stops where it is, and the call returns
  // once it has. Called by the destructor too.
  void stop();

 private:
  void deliver_from(size_t first_piece, size_t first_offset);
  // Writes bytes of `piece` from `*offset` on while the socket takes them
  // without waiting. False when the socket failed.
  bool write_some(const std::string& piece, size_t* offset);
  bool write_all(const std::string& piece, size_t offset);
  void wait_until_taken();

  int reader_;
  int writer_;
  std::vector<std::string> pieces_;
  std::atomic<bool> stopping_;
  std::thread thread_;
};

#endif  // QX_FUZZ_SUPPORT_PIECE_FEEDER_H
