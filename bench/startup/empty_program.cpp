// The anchor of `startup ctl`: a process that starts, maps the libraries it
// is linked to and ends.
int main() { return 0; }
