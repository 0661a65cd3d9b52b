// The translation unit that carries the project's shared precompiled header.
