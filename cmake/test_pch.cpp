/* The object that carries the tests' precompiled header (cmake/test_pch.h); it defines nothing. */
