// The shared library is made of the archives it links.
