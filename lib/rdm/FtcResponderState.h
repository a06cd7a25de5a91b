#pragma once

#include <cstdint>
#include <string>

// The E1.37-4 file-transfer block of an RDM device record: the responder's one session and
// its file table. A new record offers one built-in file.
struct FtcResponderState {
  std::string description = "Software update";
  std::string extension = "bin";
  // Position of the next FTC_FILELIST page; any other request starts the list again.
  uint16_t fileListCursor = 0;
};
