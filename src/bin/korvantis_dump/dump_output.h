// The output of korvantis_dump: whole lines gathered in memory and written with as few
// writes as possible. Only whole lines ever reach the file, so a dump that is interrupted
// ends on a line end; a reader that went away (a closed pipe) ends the output quietly.
#pragma once

#include <stddef.h>
#include <string.h>

#include <memory>
#include <string_view>

struct Output {
   typedef char Ch;  // the stream interface of the JSON writer

   int fd = 1;
   bool hold = false;    // keep everything in memory (nothing may be written yet)
   bool closed = false;  // the reader went away or writing failed: output is dropped
   int error = 0;        // errno of a failed write other than a closed pipe

   void Put(char c)
   {
      reserve(1);
      data_[size_++] = c;
   }
   void Flush() {}
   void push_back(char c)
   {
      Put(c);
   }
   void append(std::string_view s)
   {
      reserve(s.size());
      memcpy(data_.get() + size_, s.data(), s.size());
      size_ += s.size();
   }
   // Room for n more bytes, to be filled with put_unsafe.
   void reserve(size_t n)
   {
      if (size_ + n > capacity_) grow(n);
   }
   void put_unsafe(char c)
   {
      data_[size_++] = c;
   }
   size_t size() const
   {
      return size_;
   }
   std::string_view text() const
   {
      return std::string_view(data_.get(), size_);
   }

   // Ends a line; writes what has gathered once it is worth a write.
   void line_end(const char *end = "\n");
   // Writes every whole line gathered so far (unless held).
   void flush();
   // Forgets what has gathered.
   void discard()
   {
      size_ = 0;
   }

 private:
   void grow(size_t n);
   std::unique_ptr<char[]> data_;
   size_t size_ = 0;
   size_t capacity_ = 0;
};

// The JSON writer's fast path: it reserves room for a whole token, then puts its bytes.
inline void PutReserve(Output &out, size_t n)
{
   out.reserve(n);
}
inline void PutUnsafe(Output &out, char c)
{
   out.put_unsafe(c);
}
