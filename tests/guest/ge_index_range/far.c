/* Indices far apart: ten million vertices between the lowest and the highest. */
const unsigned int draw_indices[3] = {0, 10000000, 5};
