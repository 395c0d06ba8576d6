// The GE's transform and lighting stage, shared by both vertex programs. The including
// program defines the vertex's position, texture coordinates, colour and normal first.

layout(constant_id = 0) const uint kDepthClamp = 0u;

layout(location = 0) out vec2 frag_texcoord;
layout(location = 1) out vec4 frag_color;
layout(location = 2) out vec3 frag_specular;
layout(location = 3) out float frag_fog;
layout(location = 4) out vec4 frag_uv_rect;
layout(location = 5) out float frag_q;

out gl_PerVertex {
    vec4 gl_Position;
    float gl_ClipDistance[3];
};

vec3 safe_normalize(vec3 v) {
    float len = length(v);
    return len > 0.0 ? v / len : vec3(0.0, 0.0, 1.0);
}

void light_vertex(vec3 position, vec3 in_normal, vec4 vertex_color, out vec4 color, out vec3 specular_out) {
    bool has_color = object.flags.y > 0.5;
    uint mask = uint(object.flags.w + 0.5);
    vec4 mat_ambient = (has_color && (mask & 1u) != 0u) ? vertex_color : object.material_ambient;
    vec3 mat_diffuse = (has_color && (mask & 2u) != 0u) ? vertex_color.rgb : object.material_diffuse.rgb;
    vec3 mat_specular = (has_color && (mask & 4u) != 0u) ? vertex_color.rgb : object.material_specular.rgb;
    float power = object.emissive.w;

    vec3 world_position = (object.world * vec4(position, 1.0)).xyz;
    vec3 normal = safe_normalize(mat3(object.world) * in_normal);
    if (object.material_specular.w > 0.5) normal = -normal;

    vec3 sum = object.emissive.rgb + lighting.ambient.rgb * mat_ambient.rgb;
    vec3 specular = vec3(0.0);
    for (int i = 0; i < 4; ++i) {
        if (lighting.light_position[i].w < 0.5) continue;
        uint type = uint(lighting.light_direction[i].w + 0.5);
        uint kind = uint(lighting.light_attenuation[i].w + 0.5);
        vec3 to_light = lighting.light_position[i].xyz;
        float scale = 1.0;
        if (type != 0u) {
            to_light = lighting.light_position[i].xyz - world_position;
            float d = length(to_light);
            vec3 k = lighting.light_attenuation[i].xyz;
            scale = clamp(1.0 / max(k.x + k.y * d + k.z * d * d, 1e-20), 0.0, 1.0);
        }
        to_light = safe_normalize(to_light);
        if (type == 2u) {
            float c = dot(safe_normalize(lighting.light_direction[i].xyz), -to_light);
            scale *= c >= lighting.light_spot[i].y ? pow(max(c, 0.0), lighting.light_spot[i].x) : 0.0;
        }
        float n_dot_l = dot(normal, to_light);
        float diffuse = max(n_dot_l, 0.0);
        if (kind == 2u) diffuse = pow(diffuse, power);
        sum += (lighting.light_ambient[i].rgb * mat_ambient.rgb +
                lighting.light_diffuse[i].rgb * mat_diffuse * diffuse) * scale;
        if (kind == 1u && n_dot_l >= 0.0) {
            float s = max(dot(normal, safe_normalize(to_light + vec3(0.0, 0.0, 1.0))), 0.0);
            specular += lighting.light_specular[i].rgb * mat_specular * pow(s, power) * scale;
        }
    }
    float alpha = lighting.ambient.a * mat_ambient.a;
    if (object.material_diffuse.w > 0.5) {
        specular_out = clamp(specular, 0.0, 1.0);
    } else {
        sum += specular;
        specular_out = vec3(0.0);
    }
    color = clamp(vec4(sum, alpha), 0.0, 1.0);
}

void generate_texcoord(vec3 position, vec2 uv, vec3 in_normal, inout vec2 texcoord, inout float q) {
    if (object.texture_map.x > 0.5 && object.texture_map.x < 1.5) {
        uint source = uint(object.texture_map.y + 0.5);
        vec3 s = position;
        if (source == 1u) s = vec3(uv, 0.0);
        else if (source == 2u) s = length(in_normal) > 0.0 ? normalize(in_normal) : vec3(0.0);
        else if (source == 3u) s = in_normal;
        vec3 stq = (object.texture_matrix * vec4(s, 1.0)).xyz;
        texcoord = stq.xy;
        q = stq.z;
        return;
    }
    vec3 normal = mat3(object.world) * in_normal;
    if (object.viewer.w > 0.5) normal = -normal;
    float len = length(normal);
    float k = len > 0.0 ? 1.0 / len : 0.0;
    vec3 world_position = (object.world * vec4(position, 1.0)).xyz;
    float coord[2];
    for (int a = 0; a < 2; ++a) {
        int i = int((a == 0 ? object.texture_map.z : object.texture_map.w) + 0.5) & 3;
        vec3 to_light = lighting.light_position[i].xyz;
        if (uint(lighting.light_direction[i].w + 0.5) != 0u) to_light -= world_position;
        to_light = safe_normalize(to_light);
        if (uint(lighting.light_attenuation[i].w + 0.5) == 1u) to_light = safe_normalize(to_light + object.viewer.xyz);
        coord[a] = (dot(normal, to_light) * k + 1.0) * 0.5;
    }
    texcoord = vec2(coord[0], coord[1]);
}

void transform_vertex(vec4 position, vec2 uv, vec4 color, vec3 normal) {
    uint flags = texture_flags();
    bool placed = (flags & (1u << 20)) != 0u;
    frag_texcoord = uv * push.uv_transform.xy + push.uv_transform.zw;
    frag_color = color;
    frag_specular = vec3(0.0);
    frag_fog = 1.0;
    frag_q = 1.0;
    frag_uv_rect = placed ? object.uv_remap : vec4(-1e30, -1e30, 1e30, 1e30);
    gl_ClipDistance[0] = 1.0;
    gl_ClipDistance[1] = 1.0;
    gl_ClipDistance[2] = 1.0;

    if (push.viewport.z > 0.5) {
        // A placed texture keeps its rectangle in the target; the clamp rectangle is for the rest.
        if (!placed) {
            vec4 rect = vec4(normal.xy, normal.z, position.w);
            rect.xy = rect.xy * push.uv_transform.xy + push.uv_transform.zw;
            rect.zw = rect.zw * push.uv_transform.xy + push.uv_transform.zw;
            frag_uv_rect = rect;
        }
        gl_Position = vec4(position.x / push.viewport.x * 2.0 - 1.0, position.y / push.viewport.y * 2.0 - 1.0,
                           clamp(position.z / 65535.0, 0.0, 1.0), 1.0);
        return;
    }

    vec3 p = position.xyz;
    uint e = enables();
    if ((e & kEnableLighting) != 0u) {
        vec4 lit;
        vec3 spec;
        light_vertex(p, normal, color, lit, spec);
        frag_color = lit;
        frag_specular = spec;
    }
    if ((e & kEnableFog) != 0u) {
        frag_fog = (dot(push.view_z, vec4(p, 1.0)) + lighting.fog.x) * lighting.fog.y;
    }
    if ((flags & 8u) != 0u) {
        vec2 generated = frag_texcoord;
        float q = 1.0;
        generate_texcoord(p, uv, normal, generated, q);
        frag_texcoord = generated;
        frag_q = q;
    }

    vec4 clip = push.transform * vec4(p, 1.0);
    if (kDepthClamp != 0u) {
        float g = clip.z * lighting.depth.x + clip.w * lighting.depth.y;
        if (clip.w > 0.0 && clip.z >= -clip.w) g = clamp(g, 0.0, 65535.0 * clip.w);
        gl_ClipDistance[0] = clip.z + clip.w;
        gl_ClipDistance[1] = g - lighting.depth.z * clip.w;
        gl_ClipDistance[2] = lighting.depth.w * clip.w - g;
        gl_Position = vec4(clip.x, clip.y, g / 65535.0, clip.w);
    } else {
        gl_Position = vec4(clip.x, clip.y, (clip.z + clip.w) * 0.5, clip.w);
    }
}
