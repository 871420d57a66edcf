// Anchor of the calibro_core library.
