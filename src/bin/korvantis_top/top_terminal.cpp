/*
 * Looks TERM up in the terminfo database with a trial setupterm, reports a failure on standard
 * error and frees the trial entry again.
 */
#include "top_terminal.h"

#include <curses.h>
#include <stdio.h>
#include <stdlib.h>
#include <term.h>
#include <unistd.h>

bool top_terminal_check()
{
   const char *term = getenv("TERM");
   if (!term || !*term) {
      fprintf(stderr,
              "ERR: TERM is not set: korvantis_top needs to know the terminal (or use -b)\n");
      return false;
   }
   // Given a place for the error, setupterm returns it instead of printing and ending the program.
   int error = 0;
   TERMINAL *checked = nullptr;
   if (setupterm(term, STDOUT_FILENO, &error) != OK) {
      fprintf(stderr,
              "ERR: unknown terminal type \"%s\" (TERM): no terminfo entry for it; set TERM to "
              "one this machine knows (such as xterm-256color) or use -b\n",
              term);
      return false;
   }
   checked = cur_term;
   del_curterm(checked);
   return true;
}
