// overlayfeed: the start order of the daemon.
int main() { return 0; }
