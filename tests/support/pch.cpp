// The translation unit the test executables' precompiled header is made from.
