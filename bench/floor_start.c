/* A program that starts, with the codec libraries it is linked to, and
   ends: what any program doing a format's codec work pays before and after
   it (brenvik_tool_floor's fresh floor). */
int main(void) { return 0; }
