// A program that does nothing, linked against the same libraries as the lustrix command:
// the floor for the command's start-up.
int main() { return 0; }
