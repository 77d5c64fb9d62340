// Directories: path joining and the product's top and log directories.
