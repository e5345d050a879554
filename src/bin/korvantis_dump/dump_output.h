// The output of korvantis_dump: whole lines gathered in memory and written with as few
// writes as possible. Only whole lines ever reach the file, so a dump that is interrupted
// ends on a line end; a reader that went away (a closed pipe) ends the output quietly.
#pragma once

#include <stddef.h>

#include <string>

struct Output {
   typedef char Ch;  // the stream interface of the JSON writer

   int fd = 1;
   std::string buffer;
   bool hold = false;    // keep everything in memory (nothing may be written yet)
   bool closed = false;  // the reader went away or writing failed: output is dropped
   int error = 0;        // errno of a failed write other than a closed pipe

   void Put(char c)
   {
      buffer.push_back(c);
   }
   void Flush() {}
   // Ends a line; writes what has gathered once it is worth a write.
   void line_end(const char *end = "\n");
   // Writes every whole line gathered so far (unless held).
   void flush();
   // Forgets what has gathered.
   void discard()
   {
      buffer.clear();
   }
};
