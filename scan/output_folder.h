#pragma once

#include <string>

namespace snapsalvage {

// A folder that outputs are made in, held by its descriptor: every name is
// made inside it and never followed out of it. An output first exists under
// a temporary name and takes its own only when complete, so a run that is
// killed leaves nothing that looks like a finished file, and a link planted
// under an output's name is replaced, never written through.
class OutputFolder {
 public:
  OutputFolder() = default;
  ~OutputFolder();
  OutputFolder(const OutputFolder&) = delete;
  OutputFolder& operator=(const OutputFolder&) = delete;

  // False with errno when the folder cannot be opened.
  bool Open(const std::string& folder);
  // Opens the folder `name` inside `parent`, never through a link; false
  // with errno.
  bool OpenInside(const OutputFolder& parent, const std::string& name);
  bool IsOpen() const { return fd_ >= 0; }
  int Descriptor() const { return fd_; }

  enum class NameState { Free, RegularFile, HeldByOther };
  // A regular file may be replaced; anything else under the name (a link,
  // a device node, a folder, a pipe) is left alone.
  NameState StateOf(const std::string& name) const;

  // A new, empty regular file under the temporary name of `name`, open for
  // writing; -1 with errno. A temporary an earlier run left is removed first.
  int CreateTemporary(const std::string& name, int mode = 0644);
  // Gives the temporary of `name` its own name; false with errno.
  bool Commit(const std::string& name);
  void Discard(const std::string& name);
  // Flushes the folder's entries to the disk.
  void Sync() const;

  // 0 when the folder takes a new file, else the errno of the refusal. The
  // probe leaves no trace: an unnamed file where the file system has them,
  // else a temporary removed at once.
  int RefusesFiles();

  // Removes the temporaries a run that was killed left behind: only regular
  // files whose names this program makes. Returns how many.
  int RemoveLeftovers();

 private:
  int fd_ = -1;
};

// The name an output has while it is being written: hidden, and marked as
// unfinished for a user who lists hidden files.
std::string TemporaryName(const std::string& name);
// Whether a folder entry is such a temporary.
bool IsTemporaryName(const std::string& entry);

}  // namespace snapsalvage
