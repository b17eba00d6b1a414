// Links all of the network engine without OpenSSL or the configuration
// code: a reference from it to either fails this program's link.
int main() { return 0; }
