/* Indices close together: eleven vertices between the lowest and the highest. */
const unsigned int draw_indices[3] = {0, 10, 5};
