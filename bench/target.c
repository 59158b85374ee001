/* The program every variant starts: it does nothing, so what is timed is the
   cost of getting to it. */
int main(void) { return 0; }
