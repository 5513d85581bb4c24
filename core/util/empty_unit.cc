// Keeps the heavy object library non-empty before any heavy unit exists.
