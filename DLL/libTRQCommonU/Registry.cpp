// Registry access: key paths below the maker key, opening and creating keys,
// string and 32-bit values, the one-call shortcuts and the product name.
